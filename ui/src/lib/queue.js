// A shared request queue: one request per key while the key stays among the `limit` most recently
// inserted, at most `places` running at once, the rest waiting first in, first out. A failed request is
// forgotten so that the next caller asks again. DOM-free.
export function requestQueue({ places, limit, run }) {
  const cache = new Map();
  const waiting = [];
  let running = 0;

  const pump = () => {
    while (running < places && waiting.length) {
      const job = waiting.shift();
      running += 1;
      Promise.resolve()
        .then(() => run(job.key))
        .then(job.resolve, job.reject)
        .finally(() => {
          running -= 1;
          pump();
        });
    }
  };

  const request = (key) => {
    if (cache.has(key)) return cache.get(key);
    let job;
    const promise = new Promise((resolve, reject) => {
      job = { key, resolve, reject };
    });
    cache.set(key, promise);
    // A hit does not refresh an entry: the one inserted first goes first.
    if (cache.size > limit) cache.delete(cache.keys().next().value);
    promise.catch(() => {
      if (cache.get(key) === promise) cache.delete(key);
    });
    waiting.push(job);
    pump();
    return promise;
  };
  request.stats = () => ({ running, waiting: waiting.length, cached: cache.size });
  return request;
}
