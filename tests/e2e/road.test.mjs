// The main road on the real app, signed in against the stand-in service (this file uses the stand-in
// service) with the stand-in recognition program: pick pages through the real open dialog, reorder
// them by dragging, recognise, show the engraved score, record the history, save through the real
// save dialog, open in the stand-in editor, a history record followed by a new pick with Ctrl+O,
// and a recognition that the program dies in, retried from the same pages.
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeHome, waitFor, waitInPage } from './lib/harness.mjs';
import { chooseFile, saveAs, saveOver } from './lib/dialogs.mjs';
import { clickInWindow, pressKeys, visibleWindows } from './lib/xdotool.mjs';
import { startService } from './lib/stand-in.mjs';
import {
  appDataOf, click, dataUrlBytes, historyFile, launchSignedIn, pickFile, prepareHome, readHistory, runEnded, sourceOf,
  thumbnailSources,
} from './lib/road.mjs';

const SUCCESS_KEYS = ['id', 'createdAt', 'imagePath', 'thumbnailPath', 'status', 'title', 'composer', 'systemCount',
  'measureCount'];
const FIRST_PAGE_KEYS = ['id', 'createdAt', 'imagePath', 'thumbnailPath', 'musicXmlPath', 'status', 'title', 'composer',
  'systemCount', 'measureCount', 'duration'];
const FAILED_KEYS = ['id', 'createdAt', 'imagePath', 'thumbnailPath', 'status', 'errorMessage', 'duration'];
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const PAGE_DELAY_MS = 300;

describe('the main road', () => {
  let service;
  let home;
  let files;
  let app;
  let startedAt;
  // The grid's thumbnails (data: URLs) in the order the run recognises them.
  let pageThumbnails;
  const twinkle = () => readFileSync(path.join(files.samples, 'twinkle.musicxml'), 'utf8');

  before(async () => {
    service = await startService();
    home = makeHome();
    files = prepareHome(home);
    app = await launchSignedIn({
      home, service,
      env: { OMR_EDITOR_COMMAND: files.editor, OMR_STANDIN_PAGE_DELAY_MS: String(PAGE_DELAY_MS) },
    });
  });
  after(async () => {
    await app?.stop();
    await service?.stop();
    home?.remove();
  });

  test('picks two images and a two-page PDF through the open dialog, then drags the last page to the front', async () => {
    const { driver } = app;
    await pickFile(app, '.empty-state button', path.join(files.samples, 'ode-to-joy.png'), 1);
    await pickFile(app, '.add-tile', path.join(files.samples, 'ode-to-joy.jpg'), 2);
    await pickFile(app, '.add-tile', path.join(files.samples, 'twinkle.pdf'), 4);
    const picked = await thumbnailSources(driver);
    assert.equal(new Set(picked).size, 4, 'every page has a thumbnail of its own');
    assert.ok(picked.every((src) => src.startsWith('data:image/png;base64,')));
    assert.equal(await driver.findElement({ css: '.btn-start' }).getText(), '开始识别（4 页）');

    const thumbs = await driver.findElements({ css: '.thumb-grid .thumb .thumb-image' });
    await driver.actions({ async: true })
      .move({ origin: thumbs[3] })
      .press()
      .move({ origin: thumbs[3], x: 8, y: 2, duration: 50 })
      .move({ origin: thumbs[1], duration: 150 })
      .move({ origin: thumbs[0], duration: 150 })
      .release()
      .perform();
    pageThumbnails = [picked[3], picked[0], picked[1], picked[2]];
    await waitInPage(driver, (expected) => JSON.stringify(
      [...document.querySelectorAll('.thumb-grid .thumb img')].map((img) => img.src)) === expected,
    [JSON.stringify(pageThumbnails)]);
    const badges = await driver.executeScript(() =>
      [...document.querySelectorAll('.thumb-badge')].map((b) => b.textContent));
    assert.deepEqual(badges, ['1', '2', '3', '4']);
    // A drag opens no preview.
    assert.equal((await driver.findElements({ css: '.preview-overlay' })).length, 0);
  });

  test('recognises with a moving progress bar and shows title, composer, systems, measures and the engraved score', async () => {
    const { driver } = app;
    // Samples of the bar, taken in the page from before the start until the bar goes.
    await driver.executeScript(() => {
      window.__bar = [];
      window.__barTimer = setInterval(() => {
        const fill = document.querySelector('.result-view .progress-fill');
        if (!fill) return;
        const sample = `${fill.style.width}|${document.querySelector('.progress-label').textContent}`;
        if (window.__bar.at(-1) !== sample) window.__bar.push(sample);
      }, 10);
    });
    startedAt = Date.now();
    await click(driver, '.btn-start');
    await runEnded(driver);
    const bar = await driver.executeScript(() => { clearInterval(window.__barTimer); return window.__bar; });
    const widths = bar.map((s) => Number.parseFloat(s.split('|')[0]));
    assert.deepEqual(widths, [...widths].sort((a, b) => a - b), `the bar only grows: ${bar}`);
    assert.ok(widths.filter((w) => w > 0 && w < 100).length >= 2, `the bar moved through the pages: ${bar}`);
    assert.ok(bar.some((s) => s.endsWith('|正在识别第 2/4 页')), bar.join(', '));

    const meta = await waitInPage(driver, () => {
      const text = (c) => document.querySelector(`.result-view .meta-${c}`)?.textContent;
      return text('title') && ['title', 'composer', 'systems', 'measures', 'elapsed'].map(text);
    });
    // Page 1 is now the PDF's second page, whose source lies beside twinkle.musicxml.
    assert.deepEqual(meta.slice(0, 4), ['小星星', '法国民歌', '3', '12']);
    assert.match(meta[4], /^\d+(\.\d+)?s$/);
    const score = await waitInPage(driver, () => {
      const svg = document.querySelector('.result-view .score svg');
      return svg && { measures: svg.querySelectorAll('g.measure').length, notes: svg.querySelectorAll('g.note').length,
        counter: document.querySelector('.result-view .score').textContent.match(/\d+ \/ \d+/)?.[0] };
    }, [], 20000);
    // Breaks are engraved as encoded: page 1 ends at the file's one new-page break.
    const [firstPage] = twinkle().split('new-page="yes"');
    const firstPageMeasures = firstPage.match(/<measure /g).length - 1;
    assert.deepEqual({ measures: score.measures, counter: score.counter }, { measures: firstPageMeasures, counter: '1 / 2' });
    assert.ok(score.notes > 12, `notes engraved: ${score.notes}`);
    const strip = await driver.executeScript(() =>
      [...document.querySelectorAll('.page-strip img')].map((img) => [img.alt, img.src]));
    assert.deepEqual(strip, pageThumbnails.map((src, i) => [`第 ${i + 1} 页`, src]));
  });

  test('history.json holds one record per page, last page first, with the MusicXML and thumbnail files', () => {
    const text = readFileSync(historyFile(home), 'utf8');
    const records = JSON.parse(text);
    assert.equal(text, JSON.stringify(records, null, 2), 'two-space JSON without a trailing newline');
    assert.equal(records.length, 4);
    const byPage = [...records].reverse();
    const folder = path.join(appDataOf(home), 'history');
    const [first] = byPage;
    assert.deepEqual(Object.keys(first), FIRST_PAGE_KEYS);
    assert.equal(first.musicXmlPath, path.join(folder, `${first.id}.musicxml`));
    assert.equal(readFileSync(first.musicXmlPath, 'utf8'), twinkle());
    assert.ok(first.duration >= (4 * PAGE_DELAY_MS) / 1000 && first.duration < 60, `duration ${first.duration}`);
    const sources = ['twinkle.pdf', 'ode-to-joy.png', 'ode-to-joy.jpg', 'twinkle.pdf'];
    byPage.forEach((record, i) => {
      if (i > 0) assert.deepEqual(Object.keys(record), SUCCESS_KEYS, `page ${i + 1}`);
      assert.match(record.id, UUID);
      assert.deepEqual(
        [record.status, record.title, record.composer, record.systemCount, record.measureCount],
        ['success', '小星星', '法国民歌', 3, 12]);
      assert.equal(sourceOf(record.imagePath), path.join(files.samples, sources[i]), `page ${i + 1}`);
      assert.equal(record.thumbnailPath, path.join(folder, `${record.id}_thumb.png`));
      assert.deepEqual(readFileSync(record.thumbnailPath), dataUrlBytes(pageThumbnails[i]), `thumbnail of page ${i + 1}`);
      assert.ok(record.createdAt >= startedAt && record.createdAt <= Date.now());
      if (i > 0) assert.ok(record.createdAt >= byPage[i - 1].createdAt);
    });
    assert.equal(new Set(records.map((r) => r.id)).size, 4);
    assert.equal(readdirSync(folder).filter((f) => f.endsWith('.musicxml')).length, 1);
  });

  test('saves the MusicXML where the save dialog is pointed', async () => {
    const { driver } = app;
    const target = path.join(home.root, 'exports', 'saved-score.musicxml');
    mkdirSync(path.dirname(target));
    await click(driver, '.result-view .btn-save');
    const chooser = await app.dialogs.next({ title: 'Save File' });
    await saveAs(app.dialogs, chooser, target);
    await waitFor('the saved file', () => existsSync(target) && readFileSync(target, 'utf8') === twinkle());
    assert.equal((await driver.findElements({ css: '.result-view .error-box' })).length, 0);
  });

  test('saving onto a symbolic link writes the file it points to and keeps the link', async () => {
    const { driver } = app;
    const exports = path.join(home.root, 'exports');
    const synced = path.join(home.root, 'synced');
    mkdirSync(synced);
    writeFileSync(path.join(synced, 'score.musicxml'), '<old/>');
    const link = path.join(exports, 'linked.musicxml');
    symlinkSync('../synced/score.musicxml', link);
    await click(driver, '.result-view .btn-save');
    const chooser = await app.dialogs.next({ title: 'Save File' });
    await saveOver(app.dialogs, chooser, link);
    await waitFor('the saved file', () => readFileSync(path.join(synced, 'score.musicxml'), 'utf8') === twinkle());
    assert.ok(lstatSync(link).isSymbolicLink());
    assert.equal(readlinkSync(link), '../synced/score.musicxml');
    assert.deepEqual(readdirSync(synced), ['score.musicxml']);
    assert.deepEqual(readdirSync(exports).sort(), ['linked.musicxml', 'saved-score.musicxml']);
    assert.equal((await driver.findElements({ css: '.result-view .error-box' })).length, 0);
  });

  test('"用 MuseScore 打开" runs the editor on omr_export_<ms>.musicxml in the temporary folder', async () => {
    const { driver } = app;
    const before = Date.now();
    assert.equal(await driver.findElement({ css: '.result-view .btn-open' }).getText(), '用 MuseScore 打开');
    await click(driver, '.result-view .btn-open');
    const opened = await waitFor('the editor', () => existsSync(files.editorLog) && readFileSync(files.editorLog, 'utf8'));
    const lines = opened.trim().split('\n');
    assert.equal(lines.length, 1);
    const [file] = lines;
    assert.equal(path.dirname(file), home.env.TMPDIR);
    const ms = Number(path.basename(file).match(/^omr_export_(\d+)\.musicxml$/)?.[1]);
    assert.ok(ms >= before && ms <= Date.now(), file);
    assert.equal(readFileSync(file, 'utf8'), twinkle());
    assert.equal((await driver.findElements({ css: '.result-view .error-box' })).length, 0);
  });

  test('a history record, then 识别 and Ctrl+O: the start button for the new file, and its score', async () => {
    const { driver } = app;
    const [mainWindow] = await visibleWindows(app.process.pid);
    await click(driver, '.nav-link[href="#/history"]');
    await waitInPage(driver, () => document.querySelectorAll('.history-view .card').length === 4);
    const first = readHistory(home).at(-1);
    await click(driver, `.history-view .card[data-id="${first.id}"] .card-title`);
    await waitInPage(driver, (elapsed) => document.querySelector('.result-view .score svg') &&
      document.querySelector('.result-view .meta-elapsed')?.textContent === elapsed, [`${first.duration}s`], 20000);
    assert.equal((await driver.findElements({ css: '.result-view .page-strip' })).length, 0, 'a record shows no pages');

    await click(driver, '.nav-link[href="#/recognize"]');
    await waitInPage(driver, () => document.querySelector('.recognize-view .empty-state') !== null);
    // Beside the heading, on nothing that acts on a click.
    await clickInWindow(mainWindow, 700, 60);
    await waitInPage(driver, () => document.hasFocus());
    await pressKeys(mainWindow, 'ctrl+o');
    const chooser = await app.dialogs.next({ title: 'Open File' });
    await chooseFile(app.dialogs, chooser, path.join(files.samples, 'ode-to-joy.png'));
    await app.dialogs.gone(chooser);
    await waitInPage(driver, () => document.querySelectorAll('.thumb-grid .thumb').length === 1, [], 20000);
    assert.equal((await driver.findElements({ css: '.previous-result' })).length, 0);
    assert.equal(await driver.findElement({ css: '.btn-start' }).getText(), '开始识别（1 页）');

    await click(driver, '.btn-start');
    await runEnded(driver);
    const title = await waitInPage(driver, () => document.querySelector('.result-view .score svg') &&
      document.querySelector('.result-view .meta-title')?.textContent, [], 20000);
    assert.equal(title, '欢乐颂');
    assert.equal((await driver.findElements({ css: '.page-strip img' })).length, 1);
  });

  test('a recognition the program dies in shows 识别失败 and records every page as failed', async () => {
    await app.stop();
    const earlier = readHistory(home);
    const scores = () => readdirSync(path.join(appDataOf(home), 'history')).filter((f) => f.endsWith('.musicxml')).length;
    const scoresBefore = scores();
    app = await launchSignedIn({ home, service, env: { OMR_STANDIN_FAULT: 'exit-on:recognize' } });
    const { driver } = app;
    await pickFile(app, '.empty-state button', path.join(files.samples, 'twinkle.pdf'), 2);
    const pages = await thumbnailSources(driver);
    await click(driver, '.btn-start');
    await runEnded(driver);
    const error = await waitInPage(driver, () => document.querySelector('.result-view .error-text')?.textContent);
    assert.equal(error, '识别失败: sidecar 进程已退出');
    assert.equal((await driver.findElements({ css: '.result-view .result' })).length, 0);

    const records = readHistory(home);
    assert.equal(records.length, earlier.length + 2);
    assert.deepEqual(records.slice(2), earlier);
    const [second, first] = records;
    for (const [record, thumbnail] of [[first, pages[0]], [second, pages[1]]]) {
      assert.deepEqual(Object.keys(record), FAILED_KEYS);
      assert.equal(record.status, 'failed');
      assert.equal(record.errorMessage, 'sidecar 进程已退出');
      assert.deepEqual(readFileSync(record.thumbnailPath), dataUrlBytes(thumbnail));
    }
    assert.equal(first.duration, second.duration);
    assert.equal(scores(), scoresBefore, 'a failed run writes no MusicXML');

    // The program is gone: "返回重试" keeps the pages, and the engine's own retry brings it back.
    await click(driver, '.result-view .error-box button');
    const row = await waitInPage(driver, () => document.querySelector('.state-area .engine-error')?.textContent);
    assert.match(row, /进程退出 \(code=1, signal=null\)\s*重试/);
    await click(driver, '.state-area .engine-error button');
    await waitInPage(driver, () => document.querySelector('.recognition-section .btn-start:not([disabled])') !== null, [], 20000);
    assert.equal(await driver.findElement({ css: '.btn-start' }).getText(), '开始识别（2 页）');
    assert.deepEqual(await thumbnailSources(driver), pages);
  });
});
