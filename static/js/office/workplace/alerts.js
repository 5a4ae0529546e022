// How the agent learns of new visitors and messages while looking elsewhere:
// a chime, a desktop notification and a count in the tab's title while the
// tab is hidden (or the workplace is not the view on screen).
import { chime } from '../../chat/sound.js';

const SOUND_KEY = 'tarvo.office.sound';

function stored(key) {
  try { return localStorage.getItem(key); } catch { return null; }
}

export class Alerts {
  // `onVisible` runs whenever the workplace comes back on screen.
  constructor({ baseTitle, onVisible }) {
    this.baseTitle = baseTitle;
    this.sound = stored(SOUND_KEY) !== '0';
    this.unseen = 0;
    const back = () => {
      if (!this.visible()) return;
      this.seen();
      if (onVisible) onVisible();
    };
    document.addEventListener('visibilitychange', back);
    window.addEventListener('focus', back);
    // In the frame of /main the workplace is hidden while another view is open.
    try {
      if (window.frameElement) {
        new MutationObserver(back).observe(window.frameElement, { attributes: true, attributeFilter: ['hidden'] });
      }
    } catch {
      // framed by another site: only the tab's visibility counts
    }
  }

  // The workplace may sit in a hidden frame of /main: then it is not on screen either.
  visible() {
    if (document.visibilityState !== 'visible') return false;
    try {
      return !window.frameElement || !window.frameElement.hidden;
    } catch {
      return true;
    }
  }

  setSound(on) {
    this.sound = on;
    try { localStorage.setItem(SOUND_KEY, on ? '1' : '0'); } catch { /* storage unavailable */ }
  }

  get permission() {
    return typeof Notification === 'undefined' ? 'denied' : Notification.permission;
  }

  async askPermission() {
    if (typeof Notification === 'undefined') return 'denied';
    try { return await Notification.requestPermission(); } catch { return 'denied'; }
  }

  // Something new: `title` and `body` are plain text (notifications never render markup).
  notify({ title, body, icon, tag, onClick }) {
    if (this.sound) chime();
    if (this.visible()) return;
    this.unseen += 1;
    this.setTitle();
    if (this.permission === 'granted') {
      try {
        const n = new Notification(title, { body, icon, tag, silent: true });
        n.onclick = () => {
          window.focus();
          try { window.parent.focus(); } catch { /* other origin */ }
          if (onClick) onClick();
          n.close();
        };
      } catch {
        // some browsers allow notifications only from a service worker
      }
    }
  }

  seen() {
    if (!this.unseen) return;
    this.unseen = 0;
    this.setTitle();
  }

  setTitle(base = this.baseTitle) {
    this.baseTitle = base;
    const title = this.unseen ? `(${this.unseen}) ${base}` : base;
    document.title = title;
    try {
      if (window.parent !== window && window.parent.location.origin === location.origin) window.parent.document.title = title;
    } catch {
      // not framed by our own page
    }
  }
}
