// Forms whose fields are named after setting keys: filled from GET /configs,
// and each changed field saved with POST /config.
import { session } from './settings.js';

export async function loadSettings() {
  const r = await session.get('/configs');
  const values = {};
  if (r.ok && Array.isArray(r.result)) for (const c of r.result) values[c.conf_key] = c.conf_value;
  return values;
}

// Saves the fields of `form` (textareas and inputs with a name) whose value
// differs from `values`; answers the first failure, or the last success.
export async function saveChanged(form, values, { skipEmpty = [] } = {}) {
  let last = { ok: true, msg: '' };
  for (const field of form.querySelectorAll('textarea[name], input[name]')) {
    if (field.readOnly || field.disabled) continue;
    const key = field.name;
    const value = field.value;
    if (value === (values[key] ?? '')) continue;
    if (skipEmpty.includes(key) && value === '') continue;
    const r = await session.post('/config', { key, value });
    if (!r.ok) return r;
    values[key] = value;
    last = r;
  }
  return last;
}
