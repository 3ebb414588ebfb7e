// Writes an icon file whose images are the given PNG files, stored as they are
// (one directory entry each, 32 bits per pixel). Usage: make-ico.mjs OUT.ico A.png ...
import { readFileSync, writeFileSync } from 'node:fs';

function pngSize(png) {
  const signature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (png.length < 24 || signature.some((byte, i) => png[i] !== byte)) {
    throw new Error('not a PNG file');
  }
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

const [out, ...inputs] = process.argv.slice(2);
if (!out || inputs.length === 0) {
  console.error('usage: make-ico.mjs OUT.ico IMAGE.png...');
  process.exit(2);
}
const images = inputs.map((path) => readFileSync(path));
const header = Buffer.alloc(6 + 16 * images.length);
header.writeUInt16LE(0, 0); // reserved
header.writeUInt16LE(1, 2); // type: icon
header.writeUInt16LE(images.length, 4);
let offset = header.length;
images.forEach((png, i) => {
  const { width, height } = pngSize(png);
  if (width > 256 || height > 256) throw new Error(`${inputs[i]}: larger than 256 pixels`);
  const entry = 6 + 16 * i;
  header.writeUInt8(width === 256 ? 0 : width, entry); // 0 stands for 256
  header.writeUInt8(height === 256 ? 0 : height, entry + 1);
  header.writeUInt8(0, entry + 2); // no palette
  header.writeUInt8(0, entry + 3);
  header.writeUInt16LE(1, entry + 4); // colour planes
  header.writeUInt16LE(32, entry + 6); // bits per pixel
  header.writeUInt32LE(png.length, entry + 8);
  header.writeUInt32LE(offset, entry + 12);
  offset += png.length;
});
writeFileSync(out, Buffer.concat([header, ...images]));
