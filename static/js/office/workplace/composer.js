// The reply box: Enter sends, Shift+Enter breaks the line; emoji, pictures,
// files and the agent's canned replies (searchable) go into the conversation.
import { el, $, clear } from '../../lib/dom.js';
import { imageMessage, fileMessage } from '../../lib/content.js';
import { EMOJI } from '../../chat/emoji.js';
import * as session from '../session.js';

const MAX_FILE = 90 * 1024 * 1024;
const IMAGE_EXT = /\.(png|jpe?g|gif)$/i;

export class Composer {
  // send(content) → Promise<boolean>; toast(text, kind)
  constructor({ t, send, toast }) {
    this.t = t;
    this.send = send;
    this.toast = toast;
    this.input = $('#input');
    this.groups = null;
    this.wire();
  }

  wire() {
    const form = $('#composer');
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.submit();
    });
    this.input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        this.submit();
      }
    });
    this.input.addEventListener('input', () => this.grow());

    $('#emoji-btn').addEventListener('click', (e) => {
      e.stopPropagation();
      this.toggle($('#emoji-pop'));
    });
    $('#canned-btn').addEventListener('click', async (e) => {
      e.stopPropagation();
      const pop = $('#canned-pop');
      this.toggle(pop);
      if (!pop.hidden) {
        await this.loadCanned();
        $('#canned-search').focus();
      }
    });
    $('#canned-search').addEventListener('input', () => this.renderCanned());
    $('#canned-search').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        $('#canned-list .canned-item')?.click();
      }
    });
    document.addEventListener('click', (e) => {
      for (const pop of [$('#emoji-pop'), $('#canned-pop')]) if (!pop.hidden && !pop.contains(e.target)) pop.hidden = true;
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') for (const pop of [$('#emoji-pop'), $('#canned-pop')]) pop.hidden = true;
    });

    const emoji = $('#emoji-pop');
    for (const ch of EMOJI) {
      emoji.append(el('button', { class: 'emoji', text: ch, attrs: { type: 'button' }, on: { click: () => this.insert(ch) } }));
    }

    $('#image-input').addEventListener('change', (e) => this.pick(e.target, '/uploadimg', 'imgfile'));
    $('#file-input').addEventListener('change', (e) => this.pick(e.target, '/uploadfile', 'realfile'));
  }

  toggle(pop) {
    for (const p of [$('#emoji-pop'), $('#canned-pop')]) if (p !== pop) p.hidden = true;
    pop.hidden = !pop.hidden;
  }

  grow() {
    this.input.style.height = 'auto';
    this.input.style.height = `${Math.min(this.input.scrollHeight, 180)}px`;
  }

  insert(text) {
    const i = this.input;
    const start = i.selectionStart ?? i.value.length;
    const end = i.selectionEnd ?? i.value.length;
    i.value = i.value.slice(0, start) + text + i.value.slice(end);
    i.selectionStart = i.selectionEnd = start + text.length;
    i.focus();
    this.grow();
  }

  async submit() {
    const content = this.input.value;
    if (!content.trim()) {
      this.toast(this.t('empty'), 'error');
      return;
    }
    const button = $('#send-btn');
    button.disabled = true;
    const sent = await this.send(content);
    button.disabled = false;
    if (sent) {
      this.input.value = '';
      this.grow();
    }
    this.input.focus();
  }

  async pick(input, path, field) {
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    if (field === 'imgfile' && !IMAGE_EXT.test(file.name)) {
      this.toast(this.t('imageOnly'), 'error');
      return;
    }
    if (file.size >= MAX_FILE) {
      this.toast(this.t('tooLarge'), 'error');
      return;
    }
    const box = $('#progress');
    box.hidden = false;
    $('#progress-text').textContent = this.t('uploading', { name: file.name });
    $('#progress-bar').value = 0;
    const r = await session.upload(path, field, file, { onProgress: (f) => { $('#progress-bar').value = f; } });
    box.hidden = true;
    if (!r.ok || !r.result?.path) {
      this.toast(this.t('uploadFailed', { msg: r.msg || r.error }), 'error');
      return;
    }
    await this.send(field === 'imgfile' ? imageMessage(r.result.path) : fileMessage(r.result.path, file.name));
  }

  // Drawn at once from what was loaded before, then again with what the settings hold now.
  async loadCanned() {
    if (this.groups) this.renderCanned();
    const r = await session.get('/replys');
    if (r.ok && Array.isArray(r.result)) this.groups = r.result;
    this.groups ??= [];
    this.renderCanned();
  }

  renderCanned() {
    const q = $('#canned-search').value.trim().toLowerCase();
    const list = clear($('#canned-list'));
    let shown = 0;
    for (const g of this.groups || []) {
      const items = (g.items || []).filter((it) => !q || `${it.item_name}\n${it.item_content}`.toLowerCase().includes(q));
      if (!items.length) continue;
      list.append(el('p', { class: 'canned-group', text: g.group_name }));
      for (const it of items) {
        shown += 1;
        list.append(el('button', {
          class: 'canned-item',
          attrs: { type: 'button' },
          on: {
            click: () => {
              $('#canned-pop').hidden = true;
              this.input.value = '';
              this.insert(it.item_content);
            },
          },
        }, [el('strong', { text: it.item_name }), el('span', { text: it.item_content })]));
      }
    }
    if (!shown) list.append(el('p', { class: 'muted canned-none', text: this.t('cannedNone') }));
  }
}
