// The sample view's description file: every member of the kind the viewer's strict reader
// demands, data rules of every kind, alarm definitions; and the archive built from it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

const viewDir = new URL('..', import.meta.url);
const raw = readFileSync(new URL('view-info.json', viewDir));
const info = JSON.parse(raw.toString('utf8'));

// Kinds: 'text', 'int', 'any', 'bool', [kind] for arrays, { ... } for objects. Null is
// allowed everywhere (it leaves a member empty); unknown members are ignored by the reader.
const valueSchema = { value: 'text', desc: 'text' };
const styleMembers = Object.fromEntries(
  ['width', 'height', 'color', 'display', 'background-color', 'left', 'top', 'position',
   'border', 'font-size', 'margin', 'transform', '//box-shadow'].map((name) => [name, 'text']),
);
const schema = {
  name: 'text',
  device_name: 'text',
  version: 'int',
  code: 'text',
  company_id: 'text',
  data_definitions: [
    {
      id: 'text', key: 'text', name: 'text', rule_name: 'text', suffix: 'text',
      decimal_name: 'text', rule: 'text', decimal: 'any', values: [valueSchema],
    },
  ],
  alarm_definitions: [
    { type: 'text', field: 'text', definition: [{ value: 'text', desc: 'text', state: 'text' }] },
  ],
  meta_info: {
    id: 'text',
    data: 'object',
    name: 'text',
    group: { code: 'text', name: 'text' },
    operator: { create_userName: 'text', create_time: 'int' },
    code: 'text',
    team: 'object',
    projectData: {
      assets: [{ type: 'text', src: 'text', unitDim: 'text', height: 'int', width: 'int',
                 name: 'text', size: 'int', md5: 'text' }],
      styles: [{ selectors: ['text'], style: styleMembers, wrapper: 'int',
                 selectorsAdd: 'text', group: 'text' }],
      pages: [{
        name: 'text', type: 'text', id: 'text',
        frames: [{
          id: 'text',
          component: {
            type: 'text', stylable: ['text'],
            attributes: { id: 'text', 'page-width': 'text', 'page-height': 'text',
                          'c-cmpName': 'text', 'c-blink-options': 'text',
                          'c-trendsColor-options': 'text' },
            components: [{ type: 'text', attributes: 'textmap', textContent: 'text',
                           deviceCls: 'text', deviceField: 'text', cmpName: 'text',
                           pushTiming: 'text', inputText: 'text', dataField: 'text' }],
            head: { type: 'text' },
            docEl: { tagName: 'text' },
          },
        }],
      }],
      symbols: ['any'],
    },
  },
};

function check(value, kind, path) {
  if (value === null || kind === 'any') return;
  if (kind === 'text') return assert.equal(typeof value, 'string', path);
  if (kind === 'int') return assert.ok(Number.isSafeInteger(value), `${path} is not an integer`);
  if (kind === 'object') return assert.ok(typeof value === 'object' && !Array.isArray(value), path);
  if (kind === 'textmap') {
    assert.ok(typeof value === 'object' && !Array.isArray(value), path);
    for (const [name, member] of Object.entries(value)) check(member, 'text', `${path}.${name}`);
    return;
  }
  if (Array.isArray(kind)) {
    assert.ok(Array.isArray(value), `${path} is not an array`);
    value.forEach((item, i) => check(item, kind[0], `${path}[${i}]`));
    return;
  }
  assert.ok(typeof value === 'object' && !Array.isArray(value), `${path} is not an object`);
  for (const [name, memberKind] of Object.entries(kind)) {
    if (name in value) check(value[name], memberKind, `${path}.${name}`);
  }
}

test('every member has the kind the strict reader demands', () => {
  check(info, schema, 'view-info');
});

test('the file has no byte order mark and no member twice in one object', () => {
  assert.notEqual(raw[0], 0xef);
  const text = raw.toString('utf8');
  // A reviver sees each object's members; JSON.parse keeps only the last of duplicates, so
  // count the names in the text per object instead.
  const stack = [];
  const tokens = text.matchAll(/"((?:[^"\\]|\\.)*)"\s*(:)?|[{}]/g);
  for (const [token, name, colon] of tokens) {
    if (token === '{') stack.push(new Set());
    else if (token === '}') stack.pop();
    else if (colon) {
      const names = stack.at(-1);
      assert.ok(!names.has(name), `member "${name}" twice`);
      names.add(name);
    }
  }
});

test('data rules of every kind, with decimals as number, text, null and absent', () => {
  const rules = info.data_definitions.map((d) => d.rule);
  for (const kind of ['number', 'enum', 'boo', 'text']) assert.ok(rules.includes(kind), kind);
  const decimals = info.data_definitions.map((d) => d.decimal);
  assert.ok(decimals.some((d) => typeof d === 'number'));
  assert.ok(decimals.some((d) => typeof d === 'string'));
  assert.ok(decimals.some((d) => d === null));
  assert.ok(info.data_definitions.some((d) => !('decimal' in d)));
  const enumRule = info.data_definitions.find((d) => d.rule === 'enum');
  assert.deepEqual(enumRule.values.map((v) => v.value), ['0', '1', '2', '3']);
  // Keys with numbered sub-keys, from both ranges of the viewer's table.
  const keys = info.data_definitions.map((d) => d.key);
  assert.ok(keys.includes('data_10001') && keys.includes('data_11301'));
});

test('alarm definitions name the alarm bits the page shows', () => {
  const fields = info.alarm_definitions.map((a) => a.field);
  assert.deepEqual(fields, ['data_11301_01', 'data_11301_02', 'data_11301_03', 'data_10003']);
  const page = readFileSync(new URL('index.html', viewDir), 'utf8');
  for (const field of fields.filter((f) => f.startsWith('data_11301_'))) {
    assert.match(page, new RegExp(`data-lamp="${field}"`));
  }
  assert.equal(info.meta_info.id, 'lumivar-sample-view');
});

test('every key the page shows is declared with a rule', () => {
  const page = readFileSync(new URL('index.html', viewDir), 'utf8');
  const declared = new Set(info.data_definitions.map((d) => d.key));
  const shown = [...page.matchAll(/data-(?:key|switch|lamp)="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(shown.length > 10);
  for (const key of shown) {
    const base = key.replace(/_\d\d$/, '');
    assert.ok(declared.has(key) || declared.has(base), key);
  }
});

test('the archive holds the view\'s files at its top level', { skip: !process.env.SAMPLE_VIEW_ARCHIVE }, () => {
  const names = execFileSync('unzip', ['-Z1', process.env.SAMPLE_VIEW_ARCHIVE], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)
    .sort();
  assert.deepEqual(names, ['app.js', 'index.html', 'protocol.js', 'style.css', 'view-info.json']);
});
