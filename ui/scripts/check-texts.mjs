// Checks the text tables before the page is built:
//  - both languages hold the same keys, in the general and in the emoji tables;
//  - every "message." key is "message." + the first 12 hexadecimal digits of the
//    SHA-256 of its Portuguese text, and no two texts share a key (a collision);
//  - the entries the page relies on by key or by text hold their fixed texts;
//  - every literal text the sources hand to showToast, translateShownText or
//    translateError has its row (Portuguese as written, our English) in the tables.
// Prints what is wrong and exits with status 1.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..');
const textsDir = join(uiDir, 'src/shell/texts');
const readTable = (name) => JSON.parse(readFileSync(join(textsDir, name), 'utf8'));

export function messageKey(ptText) {
  return `message.${createHash('sha256').update(ptText, 'utf8').digest('hex').slice(0, 12)}`;
}

// Keys whose text was edited after the key was made; they keep their old key.
const LEGACY_MESSAGE_KEYS = new Set([]);

// [key, English, Brazilian Portuguese] of the entries whose texts are fixed.
const FIXED_ENTRIES = [
  ['error.unknown', 'The operation could not be completed. Please try again.', 'Não foi possível concluir a operação. Tente novamente.'],
  ['web.desktopOnly', 'This feature requires the Windows app.', 'Este recurso exige o aplicativo para Windows.'],
  ['common.reset', 'Reset', 'Redefinir'],
  ['message.0f2bd88ef0ac', 'Close', 'Fechar'],
  ['message.879ac52b7cbf', 'Could not start sharing the screen or window: {{v0}}', 'Falha ao iniciar transmissão da tela ou janela: {{v0}}'],
  ['message.c5919d3eedd0', 'Could not authenticate local video capture.', 'Não foi possível autenticar a captura de vídeo local.'],
  ['message.35654175ba2a', 'The local video capture connection was not authenticated.', 'A conexão com a captura de vídeo local não foi autenticada.'],
  ['message.08b5364da3c6', 'The selected source did not provide video frames.', 'A fonte selecionada não forneceu quadros de vídeo.'],
  ['message.9eee5c2ade4f', 'Zoom out (-25%)', 'Diminuir Zoom (-25%)'],
  ['message.000b55422207', 'Precision zoom control', 'Controle de Precisão de Zoom'],
  ['message.a06a53fcef5d', 'Zoom in (+25%)', 'Aumentar Zoom (+25%)'],
  ['message.94e1172eb769', 'Reset zoom to 100%', 'Redefinir Zoom para 100%'],
  ['message.76af8427ccae', 'Enable at least one rendezvous server.', 'Habilite ao menos um servidor de encontro.'],
  ['message.f92a9ab89649', 'Invalid URL in {{v0}}. Use wss://.', 'URL inválida em {{v0}}. Use wss://.'],
  ['message.0bc7f5437ed3', 'Duplicate server in {{v0}}.', 'Servidor duplicado em {{v0}}.'],
  ['message.372ce58ef0ef', 'Peer unavailable', 'Participante indisponível'],
  ['message.7b20e62be34b', 'File data channel closed', 'Canal de transferência de arquivo fechado'],
  ['message.0bb6f09c0ac9', 'File data channel timed out', 'Tempo esgotado no canal de transferência'],
  ['message.27b9dadee30a', 'File data channel unavailable', 'Canal de transferência indisponível'],
  ['message.41a13cee3377', 'File transfer no longer active', 'A transferência de arquivo não está mais ativa'],
  ['message.108cdf64ee8e', 'Invalid file name', 'Nome de arquivo inválido'],
  ['message.fc2f9df10a9c', 'Room creator key changed', 'A chave do criador da sala mudou'],
  ['message.bf01f1581e24', 'Conflicting room invitation revision', 'Revisão conflitante do convite da sala'],
  ['message.13028932018d', '{{v0}}M max', '{{v0}}M máx'],
  ['message.361277a73f56', 'Video {{v0}}', 'Vídeo {{v0}}'],
  ['message.bc7431b85054', 'Stop {{v0}}', 'Parar {{v0}}'],
  ['message.1d56d35310c9', 'Error: {{v0}}', 'Erro: {{v0}}'],
  ['message.c0a6f99cb765', 'Edit {{v0}}', 'Editar {{v0}}'],
  ['message.36e48c875542', 'Remove {{v0}}', 'Remover {{v0}}'],
  ['message.0e100ffcab6e', 'Delete {{v0}}', 'Excluir {{v0}}'],
  ['message.f444097e68ef', '{{v0}} of {{v1}}', '{{v0}} de {{v1}}'],
  ['message.338e7425455d', '{{v0}} watching', '{{v0}} assistindo'],
  ['message.d405ba08b2df', '{{v0}} {{v1}} ago', '{{v0}} {{v1}} atrás'],
  ['chat.unread_one', '{{count}} unread message', '{{count}} mensagem não lida'],
  ['audio.detectedApps_zero', 'No apps detected', 'Nenhum aplicativo detectado'],
];

// The plural families and the categories each must have.
const PLURAL_FAMILIES = {
  'audio.detectedApps': ['zero', 'one', 'few', 'many', 'other'],
  'audio.processCount': ['one', 'few', 'many', 'other'],
  'chat.unread': ['one', 'few', 'many', 'other'],
  'remoteControl.activeControllersCount': ['one', 'few', 'many', 'other'],
  'tunnels.connections': ['one', 'few', 'many', 'other'],
  'tunnels.dropped': ['one', 'few', 'many', 'other'],
  'tunnels.previewActive': ['one', 'few', 'many', 'other'],
};

const SHOWN_TEXT_CALLS = /\b(?:showToast|translateShownText|translateError)\(\s*(?:'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)"|`((?:[^`\\]|\\.)*)`)/g;

function unescapeLiteral(body) {
  return body.replace(/\\(u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|.)/g, (_, code) => {
    if (code.startsWith('u{')) return String.fromCodePoint(parseInt(code.slice(2, -1), 16));
    if (code.length > 1 && (code[0] === 'u' || code[0] === 'x')) return String.fromCharCode(parseInt(code.slice(1), 16));
    return { n: '\n', t: '\t', r: '\r' }[code] ?? code;
  });
}

// The text a template literal writes out, its ${...} parts numbered {{v0}}, {{v1}}...
function templateText(body) {
  let index = 0;
  return unescapeLiteral(body.replace(/\$\{[^}]*\}/g, () => `{{v${index++}}}`));
}

function sourceFiles(dir) {
  const files = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) files.push(...sourceFiles(path));
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) files.push(path);
  }
  return files;
}

// Literal texts handed to the three functions, with where they were found.
export function collectShownTexts(dir = join(uiDir, 'src')) {
  const found = [];
  for (const file of sourceFiles(dir)) {
    const source = readFileSync(file, 'utf8');
    for (const match of source.matchAll(SHOWN_TEXT_CALLS)) {
      const text = match[3] !== undefined ? templateText(match[3]) : unescapeLiteral(match[1] ?? match[2]);
      found.push({ text, where: relative(uiDir, file) });
    }
  }
  return found;
}

export function checkTexts() {
  const problems = [];
  const en = readTable('en.json');
  const pt = readTable('pt-BR.json');
  const emojiEn = readTable('emoji-en.json');
  const emojiPt = readTable('emoji-pt-BR.json');

  const sameKeys = (a, b, what) => {
    for (const key of Object.keys(a)) if (!(key in b)) problems.push(`${what}: "${key}" has no Portuguese text`);
    for (const key of Object.keys(b)) if (!(key in a)) problems.push(`${what}: "${key}" has no English text`);
  };
  sameKeys(en, pt, 'general texts');
  sameKeys(emojiEn, emojiPt, 'emoji names');
  for (const key of Object.keys(emojiEn)) if (!key.startsWith('emoji.')) problems.push(`emoji names: "${key}" is not an emoji key`);

  const keyOfText = new Map();
  for (const [key, text] of Object.entries(pt)) {
    if (!key.startsWith('message.')) continue;
    const expected = messageKey(text);
    if (key !== expected && !LEGACY_MESSAGE_KEYS.has(key)) problems.push(`"${key}" should be "${expected}" for "${text}"`);
    const other = keyOfText.get(expected);
    if (other !== undefined && other !== key) problems.push(`collision: "${key}" and "${other}" share ${expected}`);
    keyOfText.set(expected, key);
  }

  for (const [key, english, portuguese] of FIXED_ENTRIES) {
    if (en[key] !== english) problems.push(`"${key}" must read "${english}" in English, not "${en[key]}"`);
    if (pt[key] !== portuguese) problems.push(`"${key}" must read "${portuguese}" in Portuguese, not "${pt[key]}"`);
  }
  for (const [family, categories] of Object.entries(PLURAL_FAMILIES)) {
    const present = Object.keys(pt).filter((key) => key.startsWith(`${family}_`));
    const expected = categories.map((category) => `${family}_${category}`);
    if (present.length !== expected.length || expected.some((key) => !present.includes(key)))
      problems.push(`plural family "${family}" must have exactly ${expected.join(', ')}`);
  }

  for (const { text, where } of collectShownTexts()) {
    const key = messageKey(text);
    const english = Object.entries(en).find(([, value]) => value === text);
    if (pt[key] === text || english !== undefined) continue;
    if (Object.values(pt).includes(text)) continue;
    problems.push(`${where}: "${text}" has no row; add "${key}" with this text and its English`);
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const problems = checkTexts();
  for (const problem of problems) console.error(`text tables: ${problem}`);
  process.exit(problems.length === 0 ? 0 : 1);
}
