// Capture fixtures made at test time by Debian's ffmpeg: H.264 access units (libx264,
// Annex B, no B-frames, parameter sets at every keyframe) and JPEG images (mjpeg).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function nalTypes(unit) {
  const types = [];
  for (let i = 0; i + 3 < unit.length; i += 1)
    if (unit[i] === 0 && unit[i + 1] === 0 && unit[i + 2] === 1) types.push(unit[i + 3] & 0x1f);
  return types;
}

// Splits an Annex B stream with access unit delimiters into access units.
function accessUnits(stream) {
  const starts = [];
  for (let i = 0; i + 4 < stream.length; i += 1) {
    const four = stream[i] === 0 && stream[i + 1] === 0 && stream[i + 2] === 0 && stream[i + 3] === 1;
    if (four && (stream[i + 4] & 0x1f) === 9) starts.push(i);
  }
  return starts.map((start, index) => {
    const data = stream.subarray(start, starts[index + 1] ?? stream.length);
    return { data, key: nalTypes(data).includes(5) };
  });
}

// { units: [{ data, key }], width, height } of `frames` frames of a test pattern.
export function makeH264({ width = 320, height = 240, frames = 30, gop = 10, profile = 'baseline', rate = 30 } = {}) {
  const stream = execFileSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=${rate}`,
    '-frames:v', String(frames), '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-profile:v', profile, '-preset', 'ultrafast',
    '-tune', 'zerolatency', '-bf', '0', '-g', String(gop), '-keyint_min', String(gop), '-sc_threshold', '0',
    '-x264-params', 'repeat-headers=1:aud=1', '-bsf:v', 'h264_mp4toannexb', '-f', 'h264', '-',
  ], { maxBuffer: 256 * 1024 * 1024 });
  return { units: accessUnits(stream), width, height };
}

// JPEG images of `frames` frames of a test pattern.
export function makeJpeg({ width = 320, height = 240, frames = 3 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'pexolan-jpeg-'));
  try {
    execFileSync('ffmpeg', [
      '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=30`,
      '-frames:v', String(frames), '-pix_fmt', 'yuvj420p', '-c:v', 'mjpeg', '-q:v', '4', join(dir, 'frame%03d.jpg'),
    ]);
    return readdirSync(dir).sort().map((name) => readFileSync(join(dir, name)));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
