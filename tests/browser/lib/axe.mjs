// axe-core run inside a page or frame. The script goes in through the
// debugging protocol, which the pages' Content-Security-Policy does not cover.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The serious and critical findings of a page or frame (a playwright Page or
// Frame), one line each: "rule (impact): where — what". Frames inside it are
// checked on their own.
export async function axeFindings(target) {
  if (!(await target.evaluate(() => !!window.axe))) await target.evaluate(SOURCE);
  const result = await target.evaluate(() => window.axe.run(document, { iframes: false, resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')} — ${n.failureSummary.split('\n').slice(1, 2).join('').trim()}`));
}
