#!/usr/bin/env node
// Stand-in update endpoint, for tests and `make run`. Builds and signs its update files with the real
// `minisign` tool at start, then answers "/api/updater/{target}/{arch}/{current_version}" by mode.
//
// As a module: `createUpdateRoutes(options)` gives { handle(req, res) -> boolean, setMode, requests,
// pubkey } to mount in another HTTPS server. Run directly, it serves HTTPS on 127.0.0.1 with a
// certificate authority made at start and prints one JSON line
// {"ready", "port", "origin", "caFile", "endpoint", "pubkey"} once it listens (also <state-dir>/ready.json).
//
// Options (flags win over environment):
//   --port N        (UPDATE_SERVER_PORT, default 0: a free port)
//   --state-dir D   (UPDATE_SERVER_STATE_DIR, default a new temporary folder)
//   --key F         (UPDATE_SERVER_KEY, default update-signing.key beside this file; no password)
//   --payload F     (UPDATE_SERVER_PAYLOAD): the bytes of the newer build (default a small script)
//   --version V     (UPDATE_SERVER_VERSION, default 0.3.0): the newer build's version
//   --mode M        (UPDATE_SERVER_MODE, default "newer"): how the endpoint answers
//       newer            a newer build, signed (prehashed), its version in the trusted comment
//       legacy           the same, signed in the legacy (not prehashed) form
//       mis-signed       a newer build whose file is not the one that was signed
//       wrong-key        a newer build signed with another key
//       version-mismatch a newer build whose signed trusted comment names another version
//       unversioned      a newer build signed with minisign's default trusted comment (no version)
//       redirect-inside  the newer build, its URL redirecting to "/updates/..." on the same host
//       redirect-away    the newer build, its URL redirecting to the same server as "localhost"
//       elsewhere        the newer build at "localhost", redirecting within that host
//       huge             a newer build whose URL streams 96 MiB (no length; the signature is the newer's)
//       downgrade        an older build (0.1.0), properly signed
//       same             the version the client sent, properly signed
//       none             204, no update
//       error            HTTP 500
//       not-json         HTTP 200 with a body that is not JSON
// "/m/<mode>/api/updater/..." answers in that mode whatever the current one is; POST /__update/mode
// with the mode as the body switches the current mode; GET /__update/requests lists the endpoint
// paths asked so far; "/__update/redirect?to=<url>" answers 302 to <url>, "/__update/stream/<n>" sends
// <n> bytes (with a Content-Length only when asked "?length=1").
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import https from 'node:https'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { parseArgs } from 'node:util'
import { makeCertificates } from './certificates.mjs'

export const MODES = ['newer', 'legacy', 'mis-signed', 'wrong-key', 'version-mismatch', 'unversioned', 'redirect-inside',
  'redirect-away', 'elsewhere', 'huge', 'downgrade', 'same', 'none', 'error', 'not-json']

const HUGE_BYTES = 96 << 20

const here = path.dirname(fileURLToPath(import.meta.url))
const ENDPOINT = /^\/api\/updater\/([^/]+)\/([^/]+)\/([^/]+)$/

function minisign(...args) {
  // stdin closed: an encrypted key fails at once instead of waiting for a password.
  return execFileSync('minisign', args, { stdio: ['ignore', 'pipe', 'pipe'] })
}

function base64File(file) {
  return readFileSync(file).toString('base64')
}

function signedBuild(dir, name, bytes, { key, comment, legacy = false }) {
  const file = path.join(dir, name)
  writeFileSync(file, bytes)
  // Without a comment minisign writes its own ("timestamp:…\tfile:…").
  minisign('-S', ...(legacy ? ['-l'] : []), '-s', key, '-m', file, '-x', `${file}.minisig`,
    ...(comment === undefined ? [] : ['-t', comment]))
  return { file: name, signature: base64File(`${file}.minisig`) }
}

function defaultPayload(version) {
  return Buffer.from(`#!/bin/sh\necho "lumora-omr-desktop ${version} (stand-in build)"\n`)
}

export function createUpdateRoutes({
  stateDir,
  keyFile = path.join(here, 'update-signing.key'),
  payload,
  version = '0.3.0',
  mode = 'newer',
} = {}) {
  if (!MODES.includes(mode)) throw new Error(`unknown mode: ${mode}`)
  const dir = path.join(stateDir, 'updates')
  mkdirSync(dir, { recursive: true })
  const pubFile = path.join(dir, 'signing.pub')
  // -f: a start that retries after a busy port finds the first attempt's key in the same folder.
  minisign('-R', '-f', '-s', keyFile, '-p', pubFile)
  const otherKey = path.join(dir, 'other.key')
  minisign('-G', '-W', '-f', '-p', path.join(dir, 'other.pub'), '-s', otherKey)

  const newer = payload ?? defaultPayload(version)
  const comment = (v, file) => `version:${v}\tfile:${file}`
  const builds = {
    newer: { version, ...signedBuild(dir, `build-${version}`, newer, { key: keyFile, comment: comment(version, `build-${version}`) }) },
    legacy: { version, ...signedBuild(dir, `build-${version}-legacy`, newer, { key: keyFile, comment: comment(version, 'legacy'), legacy: true }) },
    'wrong-key': { version, ...signedBuild(dir, `build-${version}-other-key`, newer, { key: otherKey, comment: comment(version, 'other') }) },
    'version-mismatch': { version, ...signedBuild(dir, `build-${version}-mismatch`, newer, { key: keyFile, comment: comment('9.9.9', 'mismatch') }) },
    unversioned: { version, ...signedBuild(dir, `build-${version}-unversioned`, newer, { key: keyFile }) },
    downgrade: { version: '0.1.0', ...signedBuild(dir, 'build-0.1.0', defaultPayload('0.1.0'), { key: keyFile, comment: comment('0.1.0', 'old') }) },
  }
  // The good signature with a file that differs from the signed one in one byte.
  const tampered = Buffer.from(newer)
  tampered[tampered.length - 2] ^= 0x01
  writeFileSync(path.join(dir, 'build-tampered'), tampered)
  builds['mis-signed'] = { version, file: 'build-tampered', signature: builds.newer.signature }

  const state = { mode, requests: [] }

  function answer(res, status, body, type = 'application/json') {
    if (body === undefined) return res.writeHead(status).end()
    res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body) })
    res.end(body)
  }

  // Streams `total` bytes without holding them, stopping when the client goes away.
  function stream(res, total, withLength) {
    res.writeHead(200, { 'content-type': 'application/octet-stream', ...(withLength ? { 'content-length': total } : {}) })
    const chunk = Buffer.alloc(1 << 20, 0x5a)
    let left = total
    res.on('close', () => { left = 0 })
    res.on('error', () => { left = 0 })
    const pump = () => {
      while (left > 0) {
        const piece = left >= chunk.length ? chunk : chunk.subarray(0, left)
        left -= piece.length
        if (!res.write(piece)) return void res.once('drain', pump)
      }
      res.end()
    }
    pump()
  }

  function update(req, res, build, current, url) {
    const origin = `https://${req.headers.host}`
    const record = {
      version: build.version,
      notes: `Stand-in build ${build.version} (asked by ${current})`,
      pub_date: '2025-01-15T08:00:00Z',
      url: url ?? `${origin}/updates/${build.file}`,
      signature: build.signature,
    }
    answer(res, 200, JSON.stringify(record))
  }

  // The URL of the newer build for the redirect and size modes.
  function movedUrl(req, mode) {
    const origin = `https://${req.headers.host}`
    const elsewhere = `https://localhost:${req.socket.localPort}`
    const file = `/updates/${builds.newer.file}`
    if (mode === 'redirect-inside') return `${origin}/__update/redirect?to=${encodeURIComponent(file)}`
    if (mode === 'redirect-away') return `${origin}/__update/redirect?to=${encodeURIComponent(elsewhere + file)}`
    if (mode === 'elsewhere') return `${elsewhere}/__update/redirect?to=${encodeURIComponent(file)}`
    return `${origin}/__update/stream/${HUGE_BYTES}`
  }

  function endpoint(req, res, pathname, mode) {
    const match = ENDPOINT.exec(pathname)
    if (!match) return false
    state.requests.push(pathname)
    const current = decodeURIComponent(match[3])
    if (mode === 'none') answer(res, 204)
    else if (mode === 'error') answer(res, 500, '{"error":"stand-in failure"}')
    else if (mode === 'not-json') answer(res, 200, '<html>no update here</html>', 'text/html')
    else if (mode === 'same') {
      const file = `build-${current}`.replace(/[^\w.-]/g, '_')
      const build = signedBuild(dir, file, defaultPayload(current), { key: keyFile, comment: comment(current, file) })
      update(req, res, { version: current, ...build }, current)
    } else if (['redirect-inside', 'redirect-away', 'elsewhere', 'huge'].includes(mode)) {
      update(req, res, builds.newer, current, movedUrl(req, mode))
    } else update(req, res, builds[mode], current)
    return true
  }

  function handle(req, res) {
    const { pathname } = new URL(req.url, 'https://stand-in')
    if (req.method === 'POST' && pathname === '/__update/mode') {
      const chunks = []
      req.on('data', (c) => chunks.push(c))
      req.on('end', () => {
        const next = Buffer.concat(chunks).toString().trim()
        if (!MODES.includes(next)) return answer(res, 400, JSON.stringify({ error: `unknown mode: ${next}` }))
        state.mode = next
        answer(res, 200, JSON.stringify({ mode: next }))
      })
      return true
    }
    if (req.method !== 'GET') return false
    if (pathname === '/__update/requests') {
      answer(res, 200, JSON.stringify(state.requests))
      return true
    }
    const forced = /^\/m\/([^/]+)(\/api\/updater\/.*)$/.exec(pathname)
    if (forced && MODES.includes(forced[1])) return endpoint(req, res, forced[2], forced[1])
    if (endpoint(req, res, pathname, state.mode)) return true
    if (pathname === '/__update/redirect') {
      const to = new URL(req.url, 'https://stand-in').searchParams.get('to') ?? '/'
      res.writeHead(302, { location: to, 'content-length': 0 }).end()
      return true
    }
    const streamed = /^\/__update\/stream\/(\d+)$/.exec(pathname)
    if (streamed) {
      stream(res, Number(streamed[1]), new URL(req.url, 'https://stand-in').searchParams.get('length') === '1')
      return true
    }
    const file = /^\/updates\/([\w.-]+)$/.exec(pathname)
    if (file) {
      try {
        answer(res, 200, readFileSync(path.join(dir, file[1])), 'application/octet-stream')
      } catch {
        answer(res, 404, '{"error":"no such build"}')
      }
      return true
    }
    return false
  }

  return {
    handle,
    requests: state.requests,
    setMode(next) {
      if (!MODES.includes(next)) throw new Error(`unknown mode: ${next}`)
      state.mode = next
    },
    pubkey: base64File(pubFile),
  }
}


function main() {
  const { values: flags } = parseArgs({
    options: {
      port: { type: 'string' },
      'state-dir': { type: 'string' },
      key: { type: 'string' },
      payload: { type: 'string' },
      version: { type: 'string' },
      mode: { type: 'string' },
    },
  })
  const env = process.env
  const stateDir = flags['state-dir'] ?? env.UPDATE_SERVER_STATE_DIR ?? mkdtempSync(path.join(tmpdir(), 'update-server-'))
  const payloadFile = flags.payload ?? env.UPDATE_SERVER_PAYLOAD
  const routes = createUpdateRoutes({
    stateDir,
    keyFile: flags.key ?? env.UPDATE_SERVER_KEY ?? undefined,
    payload: payloadFile ? readFileSync(payloadFile) : undefined,
    version: flags.version ?? env.UPDATE_SERVER_VERSION ?? undefined,
    mode: flags.mode ?? env.UPDATE_SERVER_MODE ?? undefined,
  })
  const tls = makeCertificates(path.join(stateDir, 'tls'), 'Stand-in update CA')
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    if (!routes.handle(req, res)) {
      res.writeHead(404, { 'content-type': 'application/json' })
      res.end('{"error":"not found"}')
    }
  })
  server.listen(Number(flags.port ?? env.UPDATE_SERVER_PORT ?? 0), '127.0.0.1', () => {
    const { port } = server.address()
    const origin = `https://127.0.0.1:${port}`
    const ready = {
      ready: true, port, origin, caFile: tls.caFile,
      endpoint: `${origin}/api/updater/{{target}}/{{arch}}/{{current_version}}`,
      pubkey: routes.pubkey,
    }
    writeFileSync(path.join(stateDir, 'ready.json'), JSON.stringify(ready))
    process.stdout.write(`${JSON.stringify(ready)}\n`)
  })
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => {
    server.close(() => process.exit(0))
    server.closeAllConnections()
  })
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) main()
