// The times of both station pages in one place: how long each passing notice
// stays up, how often countdowns redraw, and how long a page waits before it
// opens a stream the browser gave up on. Loaded before app.js and mini.js.
'use strict';

const STATION_TIMES = Object.freeze({
  tickMs: 500,
  reconnectMs: 2000,
  // A good note on the full page; a bad one stays until the next note.
  noteMs: 9000,
  // The pop-up card after an outcome that needs nothing more from anybody;
  // anything else stays until it is dismissed.
  card: Object.freeze({
    refusedOrder: 6000,
    expired: 5000,
    bound: 4000,
    queued: 6000,
    released: 8000,
    notArmed: 5000,
  }),
});
