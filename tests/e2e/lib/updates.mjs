// The stand-in service's update endpoint, and a copy of the built executable tree for an update to replace.
import { createHash } from 'node:crypto';
import { cpSync, readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { APP } from './harness.mjs';

function request(service, method, pathname, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(`${service.origin}${pathname}`, { method, ca: readFileSync(service.caFile) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        if (res.statusCode === 200) resolve(bytes);
        else reject(new Error(`${method} ${pathname}: HTTP ${res.statusCode} ${bytes}`));
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// How the endpoint answers from now on: "none" (204), "newer", "mis-signed", "downgrade", ...
export async function setUpdateMode(service, mode) {
  await request(service, 'POST', '/__update/mode', mode);
}

// The endpoint paths asked so far.
export async function updateRequests(service) {
  return JSON.parse(await request(service, 'GET', '/__update/requests'));
}

// The bytes of a build the service serves under "/updates/".
export function servedBuild(service, name) {
  return request(service, 'GET', `/updates/${name}`);
}

// Copies the executable with the resources that sit beside it into `dir`; gives the copy's path.
export function copyAppTree(dir) {
  const from = path.dirname(APP);
  for (const name of [path.basename(APP), 'sidecar-dist', 'model-weights']) {
    cpSync(path.join(from, name), path.join(dir, name), { recursive: true, preserveTimestamps: true });
  }
  return path.join(dir, path.basename(APP));
}

export function sha256(file) {
  return createHash('sha256').update(readFileSync(file)).digest('hex');
}
