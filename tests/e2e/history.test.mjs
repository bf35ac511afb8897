// The history view on the real app after a real recognition (this file uses the stand-in service):
// the day group with thumbnails through the asset protocol, reopening a record in the result view,
// export through the real save dialog, opening through the system's opener, and deletion through the
// real confirmation box.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeHome, waitFor, waitInPage } from './lib/harness.mjs';
import { answerBox } from './lib/dialogs.mjs';
import { startService } from './lib/stand-in.mjs';
import { appDataOf, click, historyFile, launchSignedIn, pickFile, prepareHome, readHistory, runEnded } from './lib/road.mjs';

// A history left damaged (a torn multi-byte character, then bytes that are no UTF-8 at all): the
// run must keep exactly these bytes before it writes its list.
const DAMAGED = Buffer.concat([Buffer.from('[{"id":"old","title":"小夜'), Buffer.from([0xe6, 0x9b, 0xff, 0xfe, 0x80]), Buffer.from('"}]')]);

// What the list shows, card by card.
const cards = (driver) =>
  driver.executeScript(() => [...document.querySelectorAll('.history-view .card')].map((card) => ({
    id: card.dataset.id,
    title: card.querySelector('.card-title').textContent,
    composer: card.querySelector('.card-composer').textContent,
    stats: [...card.querySelectorAll('.meta-stat')].map((s) => s.textContent),
    actions: [...card.querySelectorAll('.action-btn')].map((b) => b.title),
  })));

const listShown = (driver, count) =>
  waitInPage(driver, (n) => document.querySelector('.history-view .loading-state') === null &&
    document.querySelectorAll('.history-view .card').length === n, [count]);

describe('history view after a recognition', () => {
  let service;
  let home;
  let files;
  let exports;
  let app;
  let records;
  const cwd = process.cwd();

  before(async () => {
    service = await startService();
    home = makeHome();
    files = prepareHome(home);
    // The save dialog opens in the application's working folder when it is given a bare name.
    exports = path.join(home.root, 'exports');
    mkdirSync(exports);
    process.chdir(exports);
    mkdirSync(path.dirname(historyFile(home)), { recursive: true });
    writeFileSync(historyFile(home), DAMAGED);
    // The entry "open" runs xdg-open from PATH: here the stand-in editor.
    app = await launchSignedIn({ home, service, env: { PATH: `${files.bin}:${process.env.PATH}` } });
    await pickFile(app, '.empty-state button', path.join(files.samples, 'twinkle.pdf'), 2);
    await click(app.driver, '.btn-start');
    await runEnded(app.driver);
    await waitInPage(app.driver, () => document.querySelector('.result-view .score svg') !== null, [], 20000);
    records = readHistory(home);
    assert.equal(records.length, 2);
    await click(app.driver, '.nav-link[href="#/history"]');
    await listShown(app.driver, 2);
  });
  after(async () => {
    process.chdir(cwd);
    await app?.stop();
    await service?.stop();
    home?.remove();
  });

  test('kept the damaged history file byte for byte before the run wrote its list', () => {
    const db = path.join(appDataOf(home), 'db');
    const kept = readdirSync(db).filter((name) => /^history\.json\.corrupt-\d+$/.test(name));
    assert.equal(kept.length, 1, readdirSync(db).join(', '));
    assert.ok(readFileSync(path.join(db, kept[0])).equals(DAMAGED));
    assert.deepEqual(records.map((r) => r.title), ['小星星', '小星星']);
  });

  test('lists the pages under 今天 with their thumbnails loaded through the asset protocol', async () => {
    const { driver } = app;
    const [second, first] = records;
    const groups = await driver.executeScript(() =>
      [...document.querySelectorAll('.history-view .group-label')].map((h) => h.textContent));
    assert.deepEqual(groups, ['今天']);
    const stats = ['3 行', '12 小节', `${first.duration.toFixed(1)}s`];
    assert.deepEqual(await cards(driver), [
      { id: second.id, title: '小星星', composer: '法国民歌', stats: stats.slice(0, 2), actions: [] },
      { id: first.id, title: '小星星', composer: '法国民歌', stats, actions: ['导出 MusicXML', '用 MuseScore 打开', '删除'] },
    ]);
    const images = await waitInPage(driver, () => {
      const imgs = [...document.querySelectorAll('.history-view .card .thumb img')];
      return imgs.length === 2 && imgs.every((img) => img.complete) &&
        imgs.map((img) => ({ src: img.src, width: img.naturalWidth }));
    });
    assert.deepEqual(images, records.map((r) => ({
      src: `asset://localhost/${encodeURIComponent(r.thumbnailPath)}`,
      width: readFileSync(r.thumbnailPath).readUInt32BE(16), // the PNG header's width
    })));
    assert.ok(images.every((img) => img.width > 0));
  });

  test('opens the first page in the result view\'s history mode, and "← 返回" returns to the list', async () => {
    const { driver } = app;
    const first = records[1];
    await click(driver, `.history-view .card[data-id="${first.id}"] .card-title`);
    // The record's score and metadata are read after the view opens: wait for the record's time.
    const shown = await waitInPage(driver, (elapsed) => {
      const svg = document.querySelector('.result-view .score svg');
      const text = (c) => document.querySelector(`.result-view .meta-${c}`)?.textContent;
      return svg && text('elapsed') === elapsed && { hash: decodeURIComponent(location.hash),
        meta: ['title', 'composer', 'systems', 'measures', 'elapsed'].map(text), measures: svg.querySelectorAll('g.measure').length };
    }, [`${first.duration}s`], 20000);
    assert.ok(shown.hash.startsWith('#/result?'), shown.hash);
    assert.ok(shown.hash.includes(`historyId=${first.id}`) && shown.hash.includes(`musicXmlPath=${first.musicXmlPath}`), shown.hash);
    assert.deepEqual(shown.meta, ['小星星', '法国民歌', '3', '12', `${first.duration}s`]);
    assert.ok(shown.measures > 0);
    assert.equal((await driver.findElements({ css: '.result-view .progress-bar, .result-view .error-box' })).length, 0);

    await click(driver, '.result-view .header .btn-ghost');
    await listShown(driver, 2);
    assert.equal(await driver.executeScript(() => location.hash), '#/history');
  });

  test('exports the MusicXML through the save dialog under the proposed name', async () => {
    const { driver } = app;
    const first = records[1];
    await click(driver, `.history-view .card[data-id="${first.id}"] .export-btn`);
    const chooser = await app.dialogs.next({ title: 'Save File' });
    // Accepting the dialog as it opens keeps the proposed "<title>.musicxml".
    await answerBox(app.dialogs, chooser, 'Return');
    const target = path.join(exports, '小星星.musicxml');
    await waitFor('the exported file', () => existsSync(target) &&
      readFileSync(target, 'utf8') === readFileSync(first.musicXmlPath, 'utf8'));
  });

  test('"用 MuseScore 打开" runs the system opener on omr_export_<ms>.musicxml in the temporary folder', async () => {
    const { driver } = app;
    const first = records[1];
    const before = Date.now();
    await click(driver, `.history-view .card[data-id="${first.id}"] .open-btn`);
    const opened = await waitFor('the editor', () => existsSync(files.editorLog) && readFileSync(files.editorLog, 'utf8'));
    const [file, ...more] = opened.trim().split('\n');
    assert.deepEqual(more, []);
    assert.equal(path.dirname(file), home.env.TMPDIR);
    const ms = Number(path.basename(file).match(/^omr_export_(\d+)\.musicxml$/)?.[1]);
    assert.ok(ms >= before && ms <= Date.now(), file);
    assert.equal(readFileSync(file, 'utf8'), readFileSync(first.musicXmlPath, 'utf8'));
  });

  test('deletes after the confirmation box is accepted, never when it is dismissed, and keeps the files', async () => {
    const { driver } = app;
    const [second, first] = records;
    const before = readFileSync(historyFile(home), 'utf8');

    await click(driver, `.history-view .card[data-id="${first.id}"] .remove-btn`);
    await answerBox(app.dialogs, await app.dialogs.next(), 'Escape');
    // A dismissed question leaves the list and the file alone.
    await listShown(driver, 2);
    assert.equal(readFileSync(historyFile(home), 'utf8'), before);

    await click(driver, `.history-view .card[data-id="${first.id}"] .remove-btn`);
    await answerBox(app.dialogs, await app.dialogs.next(), 'Return');
    await listShown(driver, 1);
    assert.deepEqual(readHistory(home), [second]);
    for (const file of [first.musicXmlPath, first.thumbnailPath, second.thumbnailPath]) assert.ok(existsSync(file), file);

    // The selection's own question, for the page left.
    await click(driver, '.history-view .select-btn');
    await click(driver, `.history-view .card[data-id="${second.id}"]`);
    assert.equal(await driver.findElement({ css: '.history-view .delete-btn' }).getText(), '删除 (1)');
    await click(driver, '.history-view .delete-btn');
    await answerBox(app.dialogs, await app.dialogs.next(), 'Return');
    await waitInPage(driver, () => document.querySelector('.history-view .empty-state')?.textContent.includes('暂无识别记录'));
    assert.deepEqual(readHistory(home), []);
    assert.ok(existsSync(second.thumbnailPath));
  });
});
