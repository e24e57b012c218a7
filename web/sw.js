// The page's service worker: after one visit the page, its module and the
// WebAssembly load and decode with the network off. Every file comes from
// the cache of this build (its name carries a digest of the files, stamped
// in at build time), so the page and the module never mix two versions; a
// new build installs a cache of its own and drops the old one.
const CACHE = 'tonebeacon-@DIGEST@';
const FILES = @FILES@;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((k) => k.startsWith('tonebeacon-') && k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET') return;
  event.respondWith(caches.open(CACHE)
    .then((cache) => cache.match(event.request, { ignoreSearch: true }))
    .then((cached) => cached ?? fetch(event.request)));
});
