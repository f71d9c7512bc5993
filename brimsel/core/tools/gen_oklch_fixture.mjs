// Writes testdata/oklch_culori.csv: colours converted by the culori package,
// an outside reference for our OKLCH conversions. Run once by hand:
//   npm install culori@4 (in a folder outside the repository), then
//   NODE_PATH=that/node_modules node brimsel/core/tools/gen_oklch_fixture.mjs > brimsel/core/testdata/oklch_culori.csv
// Rows "srgb,r,g,b,l,c,h": sRGB channels (0..1) and culori's oklch (h empty when culori gives none).
// Rows "oklch,l,c,h,r,g,b": an oklch colour and culori's sRGB, clipped channel by channel (clampRgb).
import { createRequire } from 'module';
const require = createRequire(import.meta.url);
const culori = require('culori');

const rows = ['kind,a,b,c,d,e,f'];
const num = (v) => (v === undefined ? '' : String(v));

const srgb = [];
const steps = [0, 0.03, 0.4, 0.75, 1];
for (const r of steps) for (const g of steps) for (const b of steps) srgb.push([r, g, b]);
const hexes = ['#0a6fe0', '#4ea1ff', '#9a45c9', '#c77dff', '#dd3a30', '#ff6b61', '#5f6368', '#aeb2b8', '#c8643f',
  '#2a9d4b', '#ffd43b', '#7c7c82', '#1f9e8f', '#4f5bd5', '#d9600d', '#0a86a8', '#d6336c', '#b5279f',
  '#010101', '#808080', '#fefefe', '#123456', '#fedcba', '#00ff7f'];
for (const h of hexes) {
  const c = culori.rgb(h);
  srgb.push([c.r, c.g, c.b]);
}
for (const [r, g, b] of srgb) {
  const o = culori.oklch({ mode: 'rgb', r, g, b });
  rows.push(['srgb', r, g, b, o.l, o.c, o.h].map(num).join(','));
}

const oklch = [];
for (const l of [0.05, 0.3, 0.55, 0.8, 0.97]) {
  for (const c of [0, 0.08, 0.25]) {
    for (const h of [0, 75, 150, 265, 330]) oklch.push([l, c, h]);
  }
}
oklch.push([0.7, 0.4, 150], [1, 0, 0], [0, 0, 0], [1.1, 0.1, 200], [0.6, 0.2, 359.9]);
for (const [l, c, h] of oklch) {
  const s = culori.clampRgb(culori.rgb({ mode: 'oklch', l, c, h }));
  rows.push(['oklch', l, c, h, s.r, s.g, s.b].map(num).join(','));
}
process.stdout.write(rows.join('\n') + '\n');
