// viewer.html's own script: reads the page's data block, hands the
// background and the chosen overlay to NiiVue, and shows a clicked voxel's
// numbers and curves. No framework and no network: every byte it reads is
// in the page (base64 text, zlib or gzip compressed, decoded here).
'use strict';

const data = JSON.parse(document.getElementById('velmora-data').textContent);
const { Niivue, SLICE_TYPE, SHOW_RENDER } = globalThis.velmoraNiivue;
const SVG = 'http://www.w3.org/2000/svg';
const $ = (id) => document.getElementById(id);

// ------------------------------------------------------------ decoding

function bytesOf(base64) {
  const s = atob(base64);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

async function decompressed(bytes, format) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream(format));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// A packed array of the page: zlib-deflated little-endian values, base64.
async function unpack(base64, Type) {
  const b = await decompressed(bytesOf(base64), 'deflate');
  return new Type(b.buffer, b.byteOffset, b.byteLength / Type.BYTES_PER_ELEMENT);
}

function halfToFloat(h) {
  const sign = h & 0x8000 ? -1 : 1, e = (h >> 10) & 0x1f, m = h & 0x3ff;
  if (e === 0) return sign * m * 2 ** -24;
  if (e === 31) return m ? NaN : sign * Infinity;
  return sign * (1 + m / 1024) * 2 ** (e - 15);
}

// The voxel values of a NIfTI-1 or NIfTI-2 file (gzip or not) as float64,
// with the header's scaling applied.
async function niftiValues(bytes) {
  if (bytes[0] === 0x1f && bytes[1] === 0x8b) bytes = await decompressed(bytes, 'gzip');
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const le = dv.getInt32(0, true) === 348 || dv.getInt32(0, true) === 540;
  const two = dv.getInt32(0, le) === 540;
  let count = 1, type, offset, slope, inter;
  if (two) {
    for (let d = 1; d <= Number(dv.getBigInt64(16, le)); d++) count *= Number(dv.getBigInt64(16 + 8 * d, le));
    type = dv.getInt16(12, le);
    offset = Number(dv.getBigInt64(168, le));
    slope = dv.getFloat64(176, le);
    inter = dv.getFloat64(184, le);
  } else {
    for (let d = 1; d <= dv.getInt16(40, le); d++) count *= dv.getInt16(40 + 2 * d, le);
    type = dv.getInt16(70, le);
    offset = Math.round(dv.getFloat32(108, le));
    slope = dv.getFloat32(112, le);
    inter = dv.getFloat32(116, le);
  }
  const readers = {
    2: [1, (o) => dv.getUint8(o)], 4: [2, (o) => dv.getInt16(o, le)], 8: [4, (o) => dv.getInt32(o, le)],
    16: [4, (o) => dv.getFloat32(o, le)], 64: [8, (o) => dv.getFloat64(o, le)], 256: [1, (o) => dv.getInt8(o)],
    512: [2, (o) => dv.getUint16(o, le)], 768: [4, (o) => dv.getUint32(o, le)],
  };
  if (!readers[type]) throw new Error('unsupported NIfTI data type ' + type);
  const [size, read] = readers[type];
  const scaled = slope !== 0 && Number.isFinite(slope) && !(slope === 1 && inter === 0);
  const out = new Float64Array(count);
  for (let v = 0; v < count; v++) {
    const x = read(offset + v * size);
    out[v] = scaled ? x * slope + inter : x;
  }
  return out;
}

// A NIfTI-1 image of `values` (Uint8Array or Float32Array) on the page's grid.
function niftiOnGrid(values) {
  const g = data.grid, header = new ArrayBuffer(352), dv = new DataView(header);
  dv.setInt32(0, 348, true);
  [3, g.dims[0], g.dims[1], g.dims[2], 1, 1, 1, 1].forEach((d, k) => dv.setInt16(40 + 2 * k, d, true));
  const float = values instanceof Float32Array;
  dv.setInt16(70, float ? 16 : 2, true);
  dv.setInt16(72, float ? 32 : 8, true);
  [1, g.pixdim[0], g.pixdim[1], g.pixdim[2], 1, 1, 1, 1].forEach((p, k) => dv.setFloat32(76 + 4 * k, p, true));
  dv.setFloat32(108, 352, true);
  dv.setFloat32(112, 1, true);
  dv.setUint8(123, 2); // mm
  dv.setInt16(254, 1, true); // sform: scanner
  for (let r = 0; r < 3; r++) for (let c = 0; c < 4; c++) dv.setFloat32(280 + 16 * r + 4 * c, g.affine[4 * r + c], true);
  [0x6e, 0x2b, 0x31, 0].forEach((b, k) => dv.setUint8(344 + k, b));
  const out = new Uint8Array(352 + values.byteLength);
  out.set(new Uint8Array(header), 0);
  out.set(new Uint8Array(values.buffer, values.byteOffset, values.byteLength), 352);
  return out.buffer;
}

// ------------------------------------------------------------ numbers

// A number with `digits` significant digits, as the tables print them (%g).
function format(v, digits = 6) {
  if (!Number.isFinite(v)) return String(v);
  const e = v === 0 ? 0 : Math.floor(Math.log10(Math.abs(v)));
  if (e < -4 || e >= digits) return v.toExponential(digits - 1).replace(/\.?0+e/, 'e').replace(/e([+-])(\d)$/, 'e$10$2');
  return String(Number(v.toPrecision(digits)));
}

function niceTicks(lo, hi, count) {
  const span = hi - lo;
  if (!(span > 0)) return [lo];
  const raw = span / count, step0 = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * step0).find((s) => s >= raw);
  const ticks = [];
  for (let t = Math.ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) ticks.push(Number(t.toPrecision(12)));
  return ticks;
}

function percentile(sorted, q) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))] : NaN;
}

function svgElement(name, attributes, parent) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

function svgText(parent, x, y, text, attributes = {}) {
  const t = svgElement('text', { x, y, ...attributes }, parent);
  t.textContent = text;
  return t;
}

// ------------------------------------------------------------ state

const grid = data.grid, nx = grid.dims[0], ny = grid.dims[1], nz = grid.dims[2];
const state = { overlays: [], unitOf: null, response: null, curves: null, current: 0, selected: null };

function voxelIndex(i, j, k) {
  return i + nx * (j + ny * k);
}

function worldOf(i, j, k) {
  const a = grid.affine;
  return [0, 1, 2].map((r) => a[4 * r] * i + a[4 * r + 1] * j + a[4 * r + 2] * k + a[4 * r + 3]);
}

// The value of overlay o at voxel v, or null where it has no estimate
// (not finite, its missing-value code, or outside the analysed voxels).
function overlayValue(o, v) {
  if (state.unitOf && state.unitOf[v] < 0) return null;
  if (state.labels && state.labels[v] === 0) return null;
  const x = o.values[v];
  if (!Number.isFinite(x) || (o.missing !== undefined && x === o.missing)) return null;
  return x;
}

function thresholdPasses(v) {
  const kind = $('threshold-kind').value, limit = Number($('threshold-value').value);
  if (kind === 'none' || !Number.isFinite(limit)) return true;
  if (kind === 'value') return overlayValue(state.overlays[state.current], v) >= limit;
  const u = state.unitOf ? state.unitOf[v] : -1;
  if (u < 0 || !state.response) return false;
  return (kind === 'q' ? state.response.q[u] : state.response.p[u]) <= limit;
}

// ------------------------------------------------------------ views

const nv = new Niivue({
  backColor: [0, 0, 0, 1],
  show3Dcrosshair: true,
  isColorbar: false,
  dragAndDropEnabled: false,
  multiplanarShowRender: SHOW_RENDER.ALWAYS,
  isOrientationTextVisible: true,
  showAllOrientationMarkers: true,
  crosshairColor: [1, 1, 1, 1],
  crosshairWidth: 1,
  crosshairWidthUnit: 'mm',
  crosshairGap: 6,
  logLevel: 'error',
});

// The map scale as a NiiVue colour map of 256 entries: entry 0 is
// transparent (everything below the scale), entries 1..255 the page's colours.
function colourMap() {
  const c = data.colours, m = { R: [], G: [], B: [], A: [], I: [] };
  for (let k = 0; k < 256; k++) {
    const x = c[Math.max(k, 1)];
    m.R.push(x[0]); m.G.push(x[1]); m.B.push(x[2]); m.A.push(k === 0 ? 0 : 255); m.I.push(k);
  }
  return m;
}

// The regions' colour map: entry 0 transparent, entry u region u's colour.
function labelMap() {
  const c = data.regionData.colours, m = { R: [], G: [], B: [], A: [], I: [] };
  for (let k = 0; k < 256; k++) {
    m.R.push(c[k][0]); m.G.push(c[k][1]); m.B.push(c[k][2]); m.A.push(k === 0 ? 0 : 255); m.I.push(k);
  }
  return m;
}

function showLabels(o) {
  const vol = nv.volumes[1];
  vol.img = Float32Array.from(o.values);
  vol.cal_min = 0;
  vol.cal_max = 255;
  vol.colormap = 'velmora-labels';
  nv.updateGLVolume();
  const bar = $('colour-bar');
  bar.replaceChildren();
  data.regionData.names.slice(0, 24).forEach((name, r) => {
    const x = 20 + (r % 4) * 125, y = 4 + Math.floor(r / 4) * 16, c = data.regionData.colours[r + 1];
    svgElement('rect', { x, y, width: 12, height: 12, fill: `rgb(${c[0]},${c[1]},${c[2]})` }, bar);
    svgText(bar, x + 16, y + 10, name, { class: 'legend' });
  });
  bar.setAttribute('height', 8 + 16 * Math.ceil(Math.min(24, data.regionData.names.length) / 4));
}

// The overlay as NiiVue shows it: the map where it has an estimate and
// passes the threshold; everything else one step below the scale, which
// the colour map's first entry makes transparent.
function showOverlay() {
  const o = state.overlays[state.current];
  if (o.kind === 'labels') return showLabels(o);
  $('colour-bar').setAttribute('height', 54);
  const shown = [];
  for (let v = 0; v < o.values.length; v++) {
    const x = overlayValue(o, v);
    if (x !== null && thresholdPasses(v)) shown.push(x);
  }
  shown.sort((a, b) => a - b);
  let lo = percentile(shown, 0.02), hi = percentile(shown, 0.98);
  if (!Number.isFinite(lo)) { lo = 0; hi = 1; }
  if (!(hi > lo)) hi = lo + (Math.abs(lo) > 0 ? Math.abs(lo) * 0.01 : 1);
  const step = (hi - lo) / 255, hidden = lo - 2 * step;
  const display = new Float32Array(o.values.length);
  for (let v = 0; v < display.length; v++) {
    const x = overlayValue(o, v);
    display[v] = x !== null && thresholdPasses(v) ? Math.max(x, lo) : hidden;
  }
  const vol = nv.volumes[1];
  vol.img = display;
  vol.cal_min = lo - step;
  vol.cal_max = hi;
  vol.colormap = 'velmora';
  nv.updateGLVolume();
  drawColourBar(lo, hi, o);
  state.shownCount = shown.length;
}

// A map's name with its units, unless the name already gives them.
function titleOf(o) {
  return o.units && !o.name.includes('(') ? `${o.name} (${o.units})` : o.name;
}

function drawColourBar(lo, hi, o) {
  const bar = $('colour-bar');
  bar.replaceChildren();
  const width = 440, left = 20, top = 4, height = 16;
  const defs = svgElement('defs', {}, bar);
  const gradient = svgElement('linearGradient', { id: 'scale', x1: 0, x2: 1, y1: 0, y2: 0 }, defs);
  data.colours.forEach((c, k) => {
    if (k % 15 === 0 || k === 255)
      svgElement('stop', { offset: k / 255, 'stop-color': `rgb(${c[0]},${c[1]},${c[2]})` }, gradient);
  });
  svgElement('rect', { x: left, y: top, width, height, fill: 'url(#scale)', stroke: '#333' }, bar);
  for (const t of niceTicks(lo, hi, 6)) {
    const x = left + ((t - lo) / (hi - lo)) * width;
    svgElement('line', { x1: x, x2: x, y1: top + height, y2: top + height + 5, stroke: '#333', class: 'tick' }, bar);
    svgText(bar, x, top + height + 17, format(t, 3), { 'text-anchor': 'middle', class: 'tick-label' });
  }
  svgText(bar, left, top + height + 32, titleOf(o), { class: 'bar-title' });
}

const layouts = {
  multi: SLICE_TYPE.MULTIPLANAR, axial: SLICE_TYPE.AXIAL, coronal: SLICE_TYPE.CORONAL,
  sagittal: SLICE_TYPE.SAGITTAL, render: SLICE_TYPE.RENDER,
};

// ------------------------------------------------------------ panel

function row(table, label, value, cls) {
  const tr = table.insertRow();
  const th = document.createElement('th');
  th.textContent = label;
  tr.appendChild(th);
  const td = tr.insertCell();
  td.textContent = value;
  if (cls) tr.className = cls;
  return tr;
}

function intervalOf(measure, v) {
  // The average-trial interval maps (stat-cilower / stat-ciupper) where the run has them.
  const find = (stat) => state.overlays.find((o) => o.file.includes(`_stat-${stat}_desc-${measure}_`));
  const lower = find('cilower'), upper = find('ciupper');
  if (lower && upper) {
    const a = overlayValue(lower, v), b = overlayValue(upper, v);
    if (a !== null && b !== null) return { lo: a, hi: b, what: 'interval of the average-trial estimate' };
  }
  const mean = state.overlays.find((o) => o.file.includes(`_desc-${measure}singletrial_map`));
  const half = state.overlays.find((o) => o.file.includes(`_stat-halfwidth_desc-${measure}singletrial_`));
  if (mean && half) {
    const m = overlayValue(mean, v), h = overlayValue(half, v);
    if (m !== null && h !== null && h >= 0) return { lo: m - h, hi: m + h, what: 'interval of the single-trial mean' };
  }
  return null;
}

function selectVoxel(i, j, k) {
  const table = $('voxel-table').tBodies[0];
  table.replaceChildren();
  $('curve-plot').replaceChildren();
  $('curve-note').textContent = '';
  state.selected = [i, j, k];
  if (i < 0 || j < 0 || k < 0 || i >= nx || j >= ny || k >= nz) return;
  const v = voxelIndex(i, j, k), mm = worldOf(i, j, k);
  row(table, 'voxel (i, j, k)', `${i}, ${j}, ${k}`, 'grid');
  row(table, 'position (mm)', mm.map((x) => format(x)).join(', '), 'world');
  $('region-detail').replaceChildren();
  const u = state.unitOf ? state.unitOf[v] : -1;
  const region = state.labels ? state.labels[v] : -1;
  const analysed = state.labels ? region > 0 : !state.unitOf || u >= 0;
  $('group-detail').replaceChildren();
  if (!analysed) {
    $('voxel-note').textContent = state.labels ? 'no estimate: this voxel is in no region'
      : state.group ? 'no estimate: no participant analysed this voxel' : 'no estimate: this voxel was not analysed';
    return;
  }
  if (state.labels) {
    row(table, 'region', data.regionData.names[region - 1], 'region');
    const template = document.getElementById('region-' + region);
    if (template) $('region-detail').appendChild(document.importNode(template.content, true));
  }
  let any = false;
  for (const o of state.overlays) {
    if (o.kind === 'labels') continue;
    const x = overlayValue(o, v);
    if (x !== null) any = true;
    row(table, o.name, x === null ? 'no estimate' : `${format(x)}${o.units ? ' ' + o.units : ''}`, 'map');
  }
  for (const [measure, label] of [['onset', 'onset'], ['timetopeak', 'time-to-peak']]) {
    const iv = intervalOf(measure, v);
    if (iv) row(table, `${label} interval (s)`, `${format(iv.lo, 4)} to ${format(iv.hi, 4)} (${iv.what})`, 'interval');
  }
  if (state.response && u >= 0)
    row(table, 'response t, p, q', [state.response.t[u], state.response.p[u], state.response.q[u]].map((x) => format(x, 4)).join(', '), 'response');
  $('voxel-note').textContent = any ? '' : 'no estimate';
  if (state.group) participantsTable(u);
  drawCurves(v);
}

// The group's page: every participant's value of every measure at unit u
// (a voxel some participant analysed).
function participantsTable(u) {
  const g = state.group, table = document.createElement('table');
  table.id = 'participant-table';
  const head = table.createTHead().insertRow();
  for (const label of ['participant', ...g.measures.map((m) => m.units ? `${m.name} (${m.units})` : m.name)]) {
    const th = document.createElement('th');
    th.textContent = label;
    head.appendChild(th);
  }
  const body = table.createTBody(), n = g.participants.length;
  g.participants.forEach((who, p) => {
    const tr = body.insertRow();
    tr.insertCell().textContent = who;
    for (const m of g.measures) {
      const x = m.values[u * n + p];
      tr.insertCell().textContent = Number.isFinite(x) ? format(x) : 'no estimate';
    }
  });
  const note = document.createElement('p');
  note.className = 'group-note';
  note.textContent = g.note;
  $('group-detail').replaceChildren(table, note);
}

// ------------------------------------------------------------ curves

const runColours = ['#1f5fbf', '#c0392b', '#2e8b57', '#8e44ad', '#d35400', '#16a085'];

function curveRecord(v) {
  const c = state.curves;
  if (!c) return null;
  const rank = c.rankOf.get(v);
  if (rank === undefined) return null;
  let at = rank * c.recordValues;
  const passes = c.passes.map((p, P) => {
    const take = (n) => {
      const out = new Float64Array(n);
      for (let k = 0; k < n; k++) out[k] = halfToFloat(c.values[at + k]);
      at += n;
      return out;
    };
    const average = take(p.length), fit = take(p.length);
    const trials = [];
    for (let t = 0; t < p.trials; t++) trials.push(take(p.length));
    const b = c.breakpoints.subarray((rank * c.passes.length + P) * 5, (rank * c.passes.length + P) * 5 + 5);
    const m = c.measures.subarray((rank * c.passes.length + P) * 4, (rank * c.passes.length + P) * 4 + 4);
    return { label: p.label, average, fit, trials, breakpoints: Array.from(b), measures: Array.from(m) };
  });
  return { passes };
}

function drawCurves(v) {
  const svg = $('curve-plot');
  const record = curveRecord(v);
  if (!record) {
    $('curve-note').textContent = state.curves ? 'No curves embedded for this voxel (' + state.curves.note + ').' : '';
    return;
  }
  const dt = state.curves.stepSeconds;
  const W = 520, H = 360, L = 56, R = 12, T = 14, B = 40 + 14 * record.passes.length;
  let yMin = 0, yMax = 0, xMax = 0;
  for (const p of record.passes) {
    xMax = Math.max(xMax, (p.average.length - 1) * dt);
    for (const curve of [p.average, p.fit, ...p.trials])
      for (const y of curve) if (Number.isFinite(y)) { yMin = Math.min(yMin, y); yMax = Math.max(yMax, y); }
  }
  if (!(yMax > yMin)) yMax = yMin + 1;
  if (!(xMax > 0)) xMax = 1;
  const X = (t) => L + (t / xMax) * (W - L - R), Y = (y) => T + (1 - (y - yMin) / (yMax - yMin)) * (H - T - B);
  const axes = svgElement('g', { class: 'axes' }, svg);
  svgElement('line', { x1: L, x2: W - R, y1: Y(0), y2: Y(0), stroke: '#999' }, axes);
  for (const t of niceTicks(0, xMax, 8)) {
    svgElement('line', { x1: X(t), x2: X(t), y1: H - B, y2: H - B + 4, stroke: '#333' }, axes);
    svgText(axes, X(t), H - B + 16, format(t, 3), { 'text-anchor': 'middle' });
  }
  for (const y of niceTicks(yMin, yMax, 6)) {
    svgElement('line', { x1: L - 4, x2: L, y1: Y(y), y2: Y(y), stroke: '#333' }, axes);
    svgText(axes, L - 6, Y(y) + 4, format(y, 3), { 'text-anchor': 'end' });
  }
  svgElement('rect', { x: L, y: T, width: W - L - R, height: H - T - B, fill: 'none', stroke: '#333' }, axes);
  svgText(axes, (L + W - R) / 2, H - B + 30, 'time from the trial onset sample (s)', { 'text-anchor': 'middle' });
  svgText(axes, 14, (T + H - B) / 2, 'signal change (%)', { transform: `rotate(-90 14 ${(T + H - B) / 2})`, 'text-anchor': 'middle' });

  // Onset and time-to-peak intervals as bands (times count 0.1 s past their samples).
  for (const [measure, cls] of [['onset', 'band onset-band'], ['timetopeak', 'band peak-band']]) {
    const iv = intervalOf(measure, state.selectedIndex);
    if (!iv) continue;
    // onset = i1 dt + 0.1; time-to-peak = (p - i1 + 1) dt + 0.1, from the fit's i1.
    const shift = measure === 'onset' ? 0.1 : 0.2 + dt - onsetTime(record);
    const a = Math.max(0, iv.lo - shift), b = Math.min(xMax, iv.hi - shift);
    if (b > a) svgElement('rect', { x: X(a), y: T, width: X(b) - X(a), height: H - T - B, class: cls }, svg);
  }
  const path = (curve, attributes) => {
    let d = '';
    curve.forEach((y, k) => { if (Number.isFinite(y)) d += (d ? 'L' : 'M') + X(k * dt).toFixed(2) + ',' + Y(y).toFixed(2); });
    return svgElement('path', { d, fill: 'none', ...attributes }, svg);
  };
  record.passes.forEach((p, P) => {
    const colour = runColours[P % runColours.length];
    for (const t of p.trials) path(t, { stroke: colour, 'stroke-opacity': 0.15, 'stroke-width': 1, class: 'trial' });
  });
  record.passes.forEach((p, P) => {
    const colour = runColours[P % runColours.length];
    path(p.average, { stroke: colour, 'stroke-width': 2, class: 'curve average' });
    const good = p.measures[3] > 0;
    if (good) {
      path(p.fit, { stroke: colour, 'stroke-width': 1.5, 'stroke-dasharray': '5 3', class: 'curve fit' });
      p.breakpoints.slice(0, 4).forEach((b, n) => {
        if (b < 0 || b >= p.fit.length) return;
        svgElement('circle', { cx: X(b * dt), cy: Y(p.fit[b]), r: 4, fill: '#fff', stroke: colour, 'stroke-width': 2, class: 'breakpoint' }, svg);
        svgText(svg, X(b * dt), Y(p.fit[b]) - 7, 'i' + (n + 1), { 'text-anchor': 'middle', class: 'breakpoint-label' });
      });
    }
    const legend = svgElement('g', {}, svg);
    const y = H - 4 - 14 * (record.passes.length - 1 - P);
    svgElement('line', { x1: L, x2: L + 18, y1: y - 4, y2: y - 4, stroke: colour, 'stroke-width': 2 }, legend);
    const m = p.measures;
    svgText(legend, L + 24, y, good
      ? `${p.label}, average and fit (dashed): onset ${format(m[0], 4)} s, duration ${format(m[1], 4)} s, peak ${format(m[2], 4)} s, ${format(m[3], 4)} %`
      : `${p.label}: average; bad fit (no estimate)`, { class: 'legend' });
  });
  $('curve-note').textContent = 'Faint: the single trials. Circles: the fit\'s breakpoints i1..i4. ' +
    'Bands: the onset and time-to-peak intervals. Curves: ' + state.curves.precision + '; ' + state.curves.note + '.';
}

function onsetTime(record) {
  const p = record.passes.find((q) => q.measures[3] > 0);
  return p ? p.measures[0] : 0.1;
}

// ------------------------------------------------------------ start

async function start() {
  const canvas = $('gl');
  await nv.attachToCanvas(canvas);
  nv.addColormap('velmora', colourMap());
  const voxels = nx * ny * nz;
  const background = data.background ? await unpack(data.background.data, Uint8Array) : new Uint8Array(voxels);
  $('background-label').textContent = data.background ? 'Background: ' + data.background.label : 'No background';
  await nv.loadFromArrayBuffer(niftiOnGrid(background), 'background.nii');
  nv.volumes[0].colormap = 'gray';
  nv.volumes[0].cal_min = 1;
  nv.volumes[0].cal_max = 255;

  if (data.regionData) {
    state.labels = await unpack(data.regionData.labels, Uint8Array);
    nv.addColormap('velmora-labels', labelMap());
    state.overlays.push({ name: 'Regions', file: '', units: '', kind: 'labels', values: state.labels });
  }
  for (const o of data.overlays) state.overlays.push({ ...o, nifti: undefined, values: await niftiValues(bytesOf(o.nifti)) });
  if (data.voxelData) {
    const d = data.voxelData;
    const units = await unpack(d.voxels, Int32Array);
    state.unitOf = new Int32Array(voxels).fill(-1);
    units.forEach((v, u) => { state.unitOf[v] = u; });
    state.response = { t: await unpack(d.responseT, Float32Array), p: await unpack(d.responseP, Float32Array), q: await unpack(d.responseQ, Float32Array) };
    const c = d.curves, curveVoxels = await unpack(c.voxels, Int32Array);
    state.curves = {
      ...c, values: await unpack(c.values, Uint16Array), breakpoints: await unpack(c.breakpoints, Int16Array),
      measures: await unpack(c.measures, Float32Array), rankOf: new Map(),
      recordValues: c.passes.reduce((n, p) => n + (2 + p.trials) * p.length, 0),
    };
    curveVoxels.forEach((v, r) => state.curves.rankOf.set(v, r));
    if (d.threshold) {
      $('threshold-kind').value = d.threshold.kind;
      $('threshold-value').value = d.threshold.value;
    }
  }
  if (data.groupData) {
    const g = data.groupData, analysed = await unpack(g.voxels, Int32Array);
    state.unitOf = new Int32Array(voxels).fill(-1);
    analysed.forEach((v, u) => { state.unitOf[v] = u; });
    state.group = { participants: g.participants, note: g.note, measures: [] };
    for (const m of g.measures) state.group.measures.push({ name: m.name, units: m.units, values: await unpack(m.values, Float32Array) });
  }
  if (!state.response)  // the response test is the voxel modes'
    for (const kind of ['q', 'p']) $('threshold-kind').querySelector(`option[value="${kind}"]`).remove();
  if (!state.overlays.length) throw new Error('the run saved no maps');
  const select = $('overlay');
  state.overlays.forEach((o, k) => {
    const option = document.createElement('option');
    option.value = k;
    option.textContent = o.name + (o.file && o.name !== o.file ? ' — ' + o.file : '');
    select.appendChild(option);
  });
  await nv.loadFromArrayBuffer(niftiOnGrid(new Float32Array(voxels)), 'overlay.nii');
  nv.setInterpolation(true);  // nearest neighbour: one voxel, one colour
  nv.setSliceType(SLICE_TYPE.MULTIPLANAR);
  showOverlay();

  select.addEventListener('change', () => { state.current = Number(select.value); showOverlay(); });
  for (const id of ['threshold-kind', 'threshold-value']) $(id).addEventListener('change', showOverlay);
  $('layout').addEventListener('change', () => nv.setSliceType(layouts[$('layout').value]));
  nv.onLocationChange = (location) => {
    const [i, j, k] = location.vox;
    state.selectedIndex = voxelIndex(i, j, k);
    selectVoxel(i, j, k);
  };
  const analysed = state.unitOf ? state.unitOf.reduce((n, u) => n + (u >= 0 ? 1 : 0), 0) : null;
  $('status').textContent = (state.group ? `${state.group.participants.length} participants; ` : '') +
    (analysed !== null ? `${analysed} voxels analysed${state.group ? ' by some participant' : ''}; ` : '') +
    (data.regionData ? `${data.regionData.names.length} regions; ` : '') +
    `${state.overlays.length} maps. Click a voxel in any view; drag in the 3-D view to turn it.` +
    (state.curves ? ' ' + state.curves.note[0].toUpperCase() + state.curves.note.slice(1) + '.' : '');
}

// What the page offers a script (the tests use it): the NiiVue instance,
// the voxel a click selects, and the promise of a finished start.
window.velmoraViewer = {
  nv, state,
  ready: start().then(() => { document.body.dataset.ready = '1'; }, (e) => {
    $('status').textContent = 'The viewer could not start: ' + e.message;
    console.error('viewer: ' + e.message);
    throw e;
  }),
  select(i, j, k) { state.selectedIndex = voxelIndex(i, j, k); selectVoxel(i, j, k); },
  voxelIndex, showOverlay, curveRecord,
};
