#!/usr/bin/env node
// Stand-in for the maker's web service, for tests and `make run`: HTTPS on 127.0.0.1 with a
// certificate authority made at start. Prints one JSON line {"ready", "port", "origin", "caFile"}
// on standard output once it listens, and writes the same record to <state-dir>/ready.json.
//
// Options (flags win over environment):
//   --port N        (STAND_IN_PORT, default 47631; 0 picks a free port)
//   --state-dir D   (STAND_IN_STATE_DIR, default a new temporary folder)
//   --tokens a,b    (STAND_IN_TOKENS, default "dev-token-lumora"): the tokens "/api/me" accepts
//   --updates U     (STAND_IN_UPDATES, default "none"): how "/api/updater/..." answers, one of
//                   update-server.mjs's modes: "none" (204), "newer" (a signed newer build),
//                   "mis-signed", "downgrade", ... ("none" by default, so `make run` never
//                   replaces the build it runs)
//   --mode M        (STAND_IN_MODE, default "ok"): how "/api/*" answers
//       ok           envelopes as the real service sends them
//       non-json     HTTP 200 with a body that is not JSON
//       http-500     HTTP 500 whose envelope has code 0 (a success by the envelope)
//       code-text    HTTP 200 whose envelope carries code "0" as text
//       unreachable  every connection is closed before any reply
//       silent       "/api/*" requests are accepted and never answered
// POST /__stand-in/mode with the mode as the body switches the mode while it runs; POST /__update/mode
// switches the update answer, and the builds themselves are served under "/updates/".
import { mkdtempSync, writeFileSync } from 'node:fs'
import https from 'node:https'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { parseArgs } from 'node:util'
import { makeCertificates } from './certificates.mjs'
import { createUpdateRoutes } from './update-server.mjs'

const MODES = new Set(['ok', 'non-json', 'http-500', 'code-text', 'unreachable', 'silent'])

const { values: flags } = parseArgs({
  options: {
    port: { type: 'string' },
    'state-dir': { type: 'string' },
    tokens: { type: 'string' },
    mode: { type: 'string' },
    updates: { type: 'string' },
  },
})

const port = Number(flags.port ?? process.env.STAND_IN_PORT ?? 47631)
const stateDir = flags['state-dir'] ?? process.env.STAND_IN_STATE_DIR ?? mkdtempSync(path.join(tmpdir(), 'stand-in-'))
const tokens = new Set((flags.tokens ?? process.env.STAND_IN_TOKENS ?? 'dev-token-lumora').split(',').filter(Boolean))
let mode = flags.mode ?? process.env.STAND_IN_MODE ?? 'ok'
if (!MODES.has(mode)) throw new Error(`unknown mode: ${mode}`)


function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => resolve(Buffer.concat(chunks)))
    req.on('error', reject)
  })
}

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body)
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', ...headers })
  res.end(text)
}

// Answers an "/api" call whose successful envelope is `ok`, shaped by the current mode.
function answerApi(res, ok) {
  switch (mode) {
    case 'non-json': return send(res, 200, '<html>service unavailable</html>', { 'Content-Type': 'text/html' })
    case 'http-500': return send(res, 500, { ...ok, code: 0 })
    case 'code-text': return send(res, 200, { ...ok, code: '0', message: '' })
    default: return send(res, 200, ok)
  }
}

function bearer(req) {
  const header = req.headers.authorization ?? ''
  return header.startsWith('Bearer ') ? header.slice('Bearer '.length) : null
}

async function handle(req, res) {
  const url = new URL(req.url, 'https://127.0.0.1')
  const body = await readBody(req)
  if (mode === 'silent' && url.pathname.startsWith('/api/')) return
  if (url.pathname === '/api/me' && req.method === 'GET') {
    const token = bearer(req)
    if (!token || !tokens.has(token)) return send(res, 200, { code: 401, message: '未登录或登录已过期', data: null })
    return answerApi(res, {
      code: 0,
      message: 'ok',
      data: { id: 10001, wechat_nickname: '测试用户', phone: '13812345678', avatar_url: '' },
    })
  }
  if (url.pathname === '/api/auth/logout' && req.method === 'POST') {
    const token = bearer(req)
    if (token) tokens.delete(token)
    return answerApi(res, { code: 0, message: 'ok', data: null })
  }
  if (url.pathname === '/desktop-auth') {
    const [token] = tokens
    const scheme = url.searchParams.get('mode') === 'release' ? 'lumora-omr' : 'lumora-omr-dev'
    res.writeHead(302, { Location: `${scheme}://callback?token=${encodeURIComponent(token ?? '')}` })
    return res.end()
  }
  // Test helpers: echo the request, answer with a redirect or late, switch the mode.
  if (url.pathname === '/echo') {
    return send(res, 200, { method: req.method, path: req.url, headers: req.headers, body: body.toString('utf8') },
      { 'X-Stand-In': 'echo' })
  }
  if (url.pathname === '/redirect') {
    res.writeHead(Number(url.searchParams.get('status') ?? 302), { Location: url.searchParams.get('to') ?? '/' })
    return res.end()
  }
  if (url.pathname === '/slow') {
    await new Promise((resolve) => setTimeout(resolve, Number(url.searchParams.get('ms') ?? 5000)))
    return send(res, 200, { slow: true })
  }
  if (url.pathname === '/__stand-in/mode' && req.method === 'POST') {
    const next = body.toString('utf8').trim()
    if (!MODES.has(next)) return send(res, 400, { error: `unknown mode: ${next}` })
    mode = next
    return send(res, 200, { mode })
  }
  return send(res, 404, { code: 404, message: 'not found', data: null })
}

const updates = createUpdateRoutes({ stateDir, mode: flags.updates ?? process.env.STAND_IN_UPDATES ?? 'none' })
const { key, cert, caFile } = makeCertificates(stateDir)
const server = https.createServer({ key, cert }, (req, res) => {
  // Before handle(), which would take the body that the update routes' mode switch reads.
  if (updates.handle(req, res)) return
  handle(req, res).catch((e) => send(res, 500, { code: 500, message: String(e), data: null }))
})
// "unreachable": TLS never completes, as with a service that is down behind a proxy.
server.on('connection', (socket) => {
  if (mode === 'unreachable') socket.destroy()
})
server.listen(port, '127.0.0.1', () => {
  const actual = server.address().port
  const ready = { ready: true, port: actual, origin: `https://127.0.0.1:${actual}`, caFile, stateDir }
  writeFileSync(path.join(stateDir, 'ready.json'), JSON.stringify(ready))
  process.stdout.write(JSON.stringify(ready) + '\n')
})
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => {
  server.close(() => process.exit(0))
  // Requests left unanswered ("silent") would hold the close forever.
  server.closeAllConnections()
})
