// The rewrite of every SDP description the page creates or applies: opus in stereo,
// fixed video bitrate bounds and bandwidth lines. Idempotent: a rewritten text
// rewritten again is unchanged.

export const MIN_VIDEO_KBPS = 500;
export const MAX_VIDEO_KBPS = 25000;

const OPUS_RTPMAP = /^a=rtpmap:(\S+) opus\/48000\/2 *$/i;
const AUDIO_FMTP = /^a=fmtp:(\S+?)(?: (.*))?$/;
const VIDEO_CODEC_RTPMAP = /^a=rtpmap:(\S+) (?:H264|VP8|VP9|AV1|AV01)\//i;
const VIDEO_FMTP = /^a=fmtp:(\S+) /;
const STEREO_PARAMETERS = new Set(['stereo', 'sprop-stereo']);

export function bitrateSuffix(minKbps: number, maxKbps: number): string {
  const start = Math.round(minKbps * 1.5);
  return `x-google-min-bitrate=${minKbps};x-google-start-bitrate=${start};x-google-max-bitrate=${maxKbps}`;
}

// The payload types listed on an m-line (fourth field onward).
function mediaPayloadTypes(mLine: string): string[] {
  return mLine.split(' ').slice(3).filter((field) => field !== '');
}

// Splits off trailing empty lines, which stay at the end of the section.
function withoutTrailingEmpties(lines: string[]): [string[], string[]] {
  let end = lines.length;
  while (end > 0 && lines[end - 1] === '') end -= 1;
  return [lines.slice(0, end), lines.slice(end)];
}

function rewriteAudio(section: string[]): string[] {
  const [lines, trailing] = withoutTrailingEmpties(section);
  const listed = new Set(mediaPayloadTypes(lines[0] ?? ''));
  const opus = new Set<string>();
  for (const line of lines) {
    const pt = OPUS_RTPMAP.exec(line)?.[1];
    if (pt !== undefined && listed.has(pt)) opus.add(pt);
  }
  if (opus.size === 0) return section;
  const withFmtp = new Set<string>();
  const out = lines.map((line) => {
    const fmtp = AUDIO_FMTP.exec(line);
    const pt = fmtp?.[1];
    if (fmtp === null || pt === undefined || !opus.has(pt)) return line;
    withFmtp.add(pt);
    const kept = (fmtp[2] ?? '')
      .split(';')
      .map((parameter) => parameter.trim())
      .filter((parameter) => parameter !== '')
      .filter((parameter) => !STEREO_PARAMETERS.has((parameter.split('=')[0] ?? '').trim().toLowerCase()));
    return `a=fmtp:${pt} ${[...kept, 'stereo=1', 'sprop-stereo=1'].join(';')}`;
  });
  for (const pt of opus) if (!withFmtp.has(pt)) out.push(`a=fmtp:${pt} stereo=1;sprop-stereo=1`);
  return [...out, ...trailing];
}

function rewriteVideo(section: string[], minKbps: number, maxKbps: number): string[] {
  const [lines, trailing] = withoutTrailingEmpties(section);
  const suffix = bitrateSuffix(minKbps, maxKbps);
  const codecs = new Set<string>();
  const withFmtp = new Set<string>();
  for (const line of lines) {
    const codec = VIDEO_CODEC_RTPMAP.exec(line)?.[1];
    if (codec !== undefined) codecs.add(codec);
    const fmtp = VIDEO_FMTP.exec(line)?.[1];
    if (fmtp !== undefined) withFmtp.add(fmtp);
  }
  const bandwidth: string[] = [];
  if (!lines.some((line) => line.startsWith('b=AS:'))) bandwidth.push(`b=AS:${maxKbps}`);
  if (!lines.some((line) => line.startsWith('b=TIAS:'))) bandwidth.push(`b=TIAS:${maxKbps * 1000}`);
  const out = lines.map((line) => {
    const pt = VIDEO_FMTP.exec(line)?.[1];
    if (pt === undefined || !codecs.has(pt) || line.includes('x-google-min-bitrate')) return line;
    return `${line};${suffix}`;
  });
  const firstAttribute = out.findIndex((line) => line.startsWith('a='));
  out.splice(firstAttribute === -1 ? out.length : firstAttribute, 0, ...bandwidth);
  for (const pt of mediaPayloadTypes(lines[0] ?? '')) {
    if (codecs.has(pt) && !withFmtp.has(pt)) {
      out.push(`a=fmtp:${pt} ${suffix}`);
      withFmtp.add(pt);
    }
  }
  return [...out, ...trailing];
}

// A missing, empty or non-text argument comes back unchanged.
export function mungeSdpBitrates(sdp: string, minKbps?: number, maxKbps?: number): string;
export function mungeSdpBitrates<T>(sdp: T, minKbps?: number, maxKbps?: number): T;
export function mungeSdpBitrates(sdp: unknown, minKbps = MIN_VIDEO_KBPS, maxKbps = MAX_VIDEO_KBPS): unknown {
  if (typeof sdp !== 'string' || sdp === '') return sdp;
  const lines = sdp.split(/\r?\n/);
  const sections: string[][] = [[]];
  for (const line of lines) {
    if (line.startsWith('m=')) sections.push([line]);
    else (sections[sections.length - 1] as string[]).push(line);
  }
  const [session = [], ...media] = sections;
  const rewritten = media.map((section) => {
    const mLine = section[0] ?? '';
    if (mLine.startsWith('m=video ')) return rewriteVideo(section, minKbps, maxKbps);
    if (mLine.startsWith('m=audio ') && mLine.split(' ')[1] !== '0') return rewriteAudio(section);
    return section;
  });
  return [session, ...rewritten].flat().join('\r\n');
}
