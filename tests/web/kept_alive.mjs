// A kept-alive connection that the server closes just as the next request is
// sent on it is reset before any answer: the server never read that request.
// Such a request is sent once more, as browsers do, and counted, so that a
// check can say how often it happened.

import http from 'node:http';

export const keptAlive = { retries: 0 };

// Whether `error`, on the request `req` that had no answer yet, is that race.
export function isKeptAliveRace(req, answered, error) {
  return req.reusedSocket && !answered && (error.code === 'ECONNRESET' || error.code === 'EPIPE');
}

// `send` makes the request once, rejecting with `keptAliveRace` set on the
// error when isKeptAliveRace says so.
export async function sendRetryingKeptAliveRace(send) {
  try {
    return await send();
  } catch (error) {
    if (!error.keptAliveRace) {
      throw error;
    }
    keptAlive.retries += 1;
    return send();
  }
}

// One request to `url`, its answer read whole: { status, headers, body }.
// It rejects when no whole answer comes within `timeout` ms, and marks the
// kept-alive race on its error for sendRetryingKeptAliveRace.
export function requestOnce(url, { method = 'GET', headers = {}, body = null, agent = false, timeout }) {
  return new Promise((resolve, reject) => {
    let answered = false;
    const req = http.request(url, { method, agent, timeout, headers }, (res) => {
      answered = true;
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('no complete answer in time')));
    req.on('error', (error) => reject(Object.assign(error, { keptAliveRace: isKeptAliveRace(req, answered, error) })));
    req.end(body);
  });
}
