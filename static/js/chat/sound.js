// A short two-note chime for new messages, made with Web Audio so that no
// sound file is needed. Browsers allow sound only after the visitor has
// interacted with the page, so the audio context is made at the first key
// press or click.
let ctx = null;

function unlock() {
  if (ctx) return;
  const AudioContextClass = window.AudioContext || window.webkitAudioContext;
  if (!AudioContextClass) return;
  try { ctx = new AudioContextClass(); } catch { ctx = null; }
}

for (const type of ['pointerdown', 'keydown']) window.addEventListener(type, unlock, { once: true, capture: true });

export function chime() {
  if (!ctx) return false;
  if (ctx.state === 'suspended') ctx.resume().catch(() => {});
  const start = ctx.currentTime + 0.01;
  for (const [i, freq] of [880, 1318.5].entries()) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    const t = start + i * 0.12;
    osc.type = 'sine';
    osc.frequency.value = freq;
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.18, t + 0.015);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.32);
    osc.connect(gain).connect(ctx.destination);
    osc.start(t);
    osc.stop(t + 0.34);
  }
  return true;
}
