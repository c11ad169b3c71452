// A kept-alive connection that the server closes just as the next request is
// sent on it is reset before any answer: the server never read that request.
// Such a request is sent once more, as browsers do, and counted, so that a
// check can say how often it happened.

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
