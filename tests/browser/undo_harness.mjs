// Readers of the Release & Void and Batch Void screens, shared by their tests.

// What a state card of those screens shows: its class, words, serial, vial
// block, reason buttons, foot buttons (text, class, disabled) and hint.
export function readCard(page, prefix) {
  return page.evaluate((pre) => {
    const c = document.getElementById(pre + '-card');
    const shown = (e) => (e && !e.hidden ? e.textContent : null);
    return {
      cls: c.className,
      eyebrow: document.getElementById(pre + '-eyebrow').textContent,
      title: shown(document.getElementById(pre + '-title')),
      sub: shown(document.getElementById(pre + '-sub')),
      serial: c.querySelector('.serial-big')?.textContent ?? null,
      block: Object.fromEntries([...c.querySelectorAll('.rx-block > div')]
        .map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent])),
      reasons: [...c.querySelectorAll('.reasons button')].map((b) => [b.textContent, b.getAttribute('aria-pressed')]),
      buttons: [...c.querySelectorAll('.card-foot button')].filter((b) => !b.hidden)
        .map((b) => [b.textContent, b.className, b.disabled]),
      hint: [...c.querySelectorAll('.card-foot .hint')].filter((h) => !h.hidden).map((h) => h.textContent).join(' '),
      body: [...c.querySelectorAll('.card-body > :not([hidden])')].map((e) => e.textContent),
      note: c.querySelector('.note')?.textContent ?? null,
      noteCls: c.querySelector('.note')?.className ?? null,
    };
  }, prefix);
}

// Waits until the card's eyebrow, title or a given check reads as expected.
export function waitCard(page, prefix, want) {
  return page.waitForFunction(([pre, w]) => {
    const t = document.getElementById(pre + '-title');
    const title = t.hidden ? null : t.textContent;
    return (w.eyebrow === undefined || document.getElementById(pre + '-eyebrow').textContent === w.eyebrow) &&
      (w.title === undefined || title === w.title);
  }, [prefix, want]);
}
