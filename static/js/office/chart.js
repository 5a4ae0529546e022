// A bar chart of new visitors per day as SVG, oldest day on the left. Days
// are the API's entries {day: "YY-MM-DD", num: "3" or ""}.
const NS = 'http://www.w3.org/2000/svg';

function svg(tag, attrs = {}, text) {
  const node = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

// A round step for four grid lines: 1, 2 or 5 × 10^n, so that four steps reach `max`.
export function niceStep(max) {
  const raw = Math.max(1, max) / 4;
  const p = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return Math.max(1, m * p);
  return 10 * p;
}

// `title` names the chart for screen readers, which also get its numbers as a
// table that is not shown.
export function drawChart(box, entries, { label = (d, n) => `${d}: ${n}`, title = '' } = {}) {
  const days = [...entries].reverse().map((e) => ({ day: String(e.day || ''), num: Number(e.num) || 0 }));
  const W = 920;
  const H = 260;
  const left = 36;
  const bottom = 26;
  const top = 12;
  const tick = niceStep(Math.max(0, ...days.map((d) => d.num)));
  const axisMax = tick * 4;
  const plotH = H - top - bottom;
  const slot = (W - left) / Math.max(1, days.length);
  const chart = svg('svg', { class: 'chart', viewBox: `0 0 ${W} ${H}`, role: 'img', preserveAspectRatio: 'none', 'aria-label': title || 'chart' });
  for (let i = 0; i <= 4; i++) {
    const v = tick * i;
    const y = top + plotH - (plotH * v) / axisMax;
    chart.append(svg('line', { class: 'axis', x1: left, x2: W, y1: y, y2: y }));
    chart.append(svg('text', { x: left - 6, y: y + 4, 'text-anchor': 'end' }, String(v)));
  }
  days.forEach((d, i) => {
    const h = (plotH * d.num) / axisMax;
    const x = left + i * slot + slot * 0.18;
    const bar = svg('rect', { class: 'bar', x, y: top + plotH - h, width: slot * 0.64, height: Math.max(h, 0), rx: 2, 'data-day': d.day, 'data-num': d.num });
    bar.append(svg('title', {}, label(d.day, d.num)));
    chart.append(bar);
    const last = i === days.length - 1;
    if ((i % 5 === 0 && i < days.length - 3) || last) chart.append(svg('text', { x: last ? W : x + slot * 0.32, y: H - 8, 'text-anchor': last ? 'end' : 'middle' }, d.day.slice(3)));
  });
  const table = document.createElement('table');
  table.className = 'visually-hidden';
  table.createCaption().textContent = title;
  for (const d of days) {
    const row = table.insertRow();
    row.insertCell().textContent = label(d.day, d.num).replace(/:\s*\d+$/, '');
    row.insertCell().textContent = String(d.num);
  }
  box.replaceChildren(chart, table);
  return days;
}
