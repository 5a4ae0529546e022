// The send box: Enter sends, Shift+Enter breaks the line (not while an input
// method is composing), the emoji picker, picture and file uploads with their
// limits said before anything is sent, and the quick-reply buttons.
import { el, $, clear, toast } from '../lib/dom.js';
import * as api from '../lib/api.js';
import { imageMessage, fileMessage } from '../lib/content.js';

export const FILE_LIMIT = 90 * 1024 * 1024; // the server refuses this size and more
const IMAGE_EXT = /\.(png|jpe?g|gif)$/i;

export class Composer {
  // onSend(text) sends one message; onTyping() is called while the visitor types.
  constructor({ i18n, onSend, onTyping }) {
    this.i18n = i18n;
    this.onSend = onSend;
    this.onTyping = onTyping;
    this.input = $('#input');
    this.sendBtn = $('#send-btn');
    this.panel = $('#emoji-panel');
    this.emojiBtn = $('#emoji-btn');
    this.quick = $('#quick');
    this.enabled = true;
    this.bind();
  }

  bind() {
    const { input } = this;
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
        e.preventDefault();
        this.submit();
      } else if (e.key === 'Escape' && !this.panel.hidden) {
        e.preventDefault();
        this.togglePanel(false);
      }
    });
    input.addEventListener('input', () => {
      this.autosize();
      if (input.value.trim()) this.onTyping();
    });
    input.addEventListener('paste', (e) => {
      const file = [...(e.clipboardData?.files || [])].find((f) => IMAGE_EXT.test(f.name) || /^image\/(png|jpeg|gif)$/.test(f.type));
      if (file) {
        e.preventDefault();
        this.sendImage(file);
      }
    });
    this.sendBtn.addEventListener('click', () => this.submit());

    this.emojiBtn.addEventListener('click', () => this.togglePanel());
    // Not needed to show the window, so not on its first round trip.
    import('./emoji.js').then(({ EMOJI }) => {
      for (const ch of EMOJI) {
        this.panel.append(el('button', { class: 'emoji', text: ch, attrs: { type: 'button', 'aria-label': ch }, on: { click: () => this.insert(ch) } }));
      }
    });
    this.panel.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        this.togglePanel(false);
        this.emojiBtn.focus();
      }
    });
    document.addEventListener('click', (e) => {
      if (!this.panel.hidden && !this.panel.contains(e.target) && !this.emojiBtn.contains(e.target)) this.togglePanel(false);
    });

    const imageInput = $('#image-input');
    const fileInput = $('#file-input');
    $('#image-btn').addEventListener('click', () => imageInput.click());
    $('#file-btn').addEventListener('click', () => fileInput.click());
    imageInput.addEventListener('change', () => {
      const f = imageInput.files[0];
      imageInput.value = '';
      if (f) this.sendImage(f);
    });
    fileInput.addEventListener('change', () => {
      const f = fileInput.files[0];
      fileInput.value = '';
      if (f) this.sendFile(f);
    });
  }

  setEnabled(on) {
    this.enabled = on;
    for (const node of [this.input, this.sendBtn, this.emojiBtn, $('#image-btn'), $('#file-btn')]) node.disabled = !on;
    for (const b of this.quick.querySelectorAll('button')) b.disabled = !on;
    if (!on) this.togglePanel(false);
  }

  // One line of text sits between the icons and the send button; more lines
  // take the box's whole width above them. Whether the text needs more than
  // one line is measured in the one-line layout, so that the wider stacked
  // box cannot make the text fit and flip the layout back and forth.
  autosize() {
    const { input } = this;
    const box = input.parentElement;
    box.classList.remove('is-stacked');
    input.style.height = 'auto';
    if (input.scrollHeight > input.clientHeight + 1) {
      box.classList.add('is-stacked');
      input.style.height = 'auto';
    }
    input.style.height = `${Math.min(input.scrollHeight, 140)}px`;
  }

  insert(text) {
    const { input } = this;
    const start = input.selectionStart ?? input.value.length;
    const end = input.selectionEnd ?? input.value.length;
    input.setRangeText(text, start, end, 'end');
    input.focus();
    this.autosize();
  }

  togglePanel(open = this.panel.hidden) {
    this.panel.hidden = !open;
    this.emojiBtn.setAttribute('aria-expanded', String(open));
    if (open) this.panel.querySelector('button')?.focus();
  }

  submit() {
    if (!this.enabled) return;
    const text = this.input.value;
    if (!text.trim()) {
      toast(this.i18n.t('empty'));
      this.input.focus();
      return;
    }
    this.input.value = '';
    this.autosize();
    this.togglePanel(false);
    this.onSend(text);
    this.input.focus();
  }

  // Titles of the agent's canned replies; a click sends the title, which the
  // server answers with the reply's text.
  setQuickReplies(titles) {
    clear(this.quick);
    for (const title of titles) {
      this.quick.append(el('button', { class: 'chip', text: title, attrs: { type: 'button' }, on: { click: () => this.enabled && this.onSend(title) } }));
    }
    this.quick.hidden = titles.length === 0;
  }

  async sendImage(file) {
    if (!IMAGE_EXT.test(file.name || '')) return toast(this.i18n.t('imageOnly'), { kind: 'error' });
    const r = await this.upload('/uploadimg', 'imgfile', file);
    if (r) this.onSend(imageMessage(r.path));
  }

  async sendFile(file) {
    if (file.size >= FILE_LIMIT) return toast(this.i18n.t('tooLarge'), { kind: 'error' });
    const r = await this.upload('/uploadfile', 'realfile', file);
    if (r) this.onSend(fileMessage(r.path, file.name));
  }

  async upload(path, field, file) {
    const box = $('#upload');
    const bar = $('#upload-bar');
    const pct = $('#upload-pct');
    $('#upload-name').textContent = this.i18n.t('uploading', { name: file.name });
    bar.style.width = '0%';
    pct.textContent = '0%';
    box.hidden = false;
    const r = await api.upload(path, field, file, {
      onProgress: (f) => {
        bar.style.width = `${Math.round(f * 100)}%`;
        pct.textContent = `${Math.round(f * 100)}%`;
      },
    });
    box.hidden = true;
    if (!r.ok || !r.result?.path) {
      toast(this.i18n.t('uploadFailed'), { kind: 'error' });
      return null;
    }
    return r.result;
  }
}
