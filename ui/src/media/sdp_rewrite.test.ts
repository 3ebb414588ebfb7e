import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import recorded from '../../test/fixtures/webrtc/chromium-sdp.json';
import { mungeSdpBitrates } from './sdp_rewrite';

const SUFFIX = 'x-google-min-bitrate=500;x-google-start-bitrate=750;x-google-max-bitrate=25000';
const crlf = (...lines: string[]) => lines.join('\r\n');

// Rewrites twice and checks that the second pass changes nothing.
function rewrite(sdp: string, minKbps?: number, maxKbps?: number): string {
  const once = mungeSdpBitrates(sdp, minKbps, maxKbps);
  expect(mungeSdpBitrates(once, minKbps, maxKbps)).toBe(once);
  return once;
}

function section(sdp: string, kind: string): string[] {
  const lines = sdp.split('\r\n');
  const start = lines.findIndex((line) => line.startsWith(`m=${kind} `));
  const end = lines.findIndex((line, index) => index > start && line.startsWith('m='));
  return lines.slice(start, end === -1 ? lines.length : end);
}

describe('the description rewrite on Chromium descriptions', () => {
  const recordings = Object.entries(recorded).filter(([name]) => name !== 'chromium') as Array<[string, string]>;

  it.each(recordings)('%s keeps every line and gains only the rewrite', (_name, sdp) => {
    const out = rewrite(sdp);
    expect(out.endsWith('\r\n')).toBe(true);
    const before = sdp.split('\r\n');
    const after = out.split('\r\n');
    // Every original line is still there, in order, changed only by the suffixes.
    const unsuffixed = after.map((line) => line.replace(`;${SUFFIX}`, '').replace(';stereo=1;sprop-stereo=1', ''));
    let at = 0;
    for (const line of before) {
      at = unsuffixed.indexOf(line, at);
      expect(at, line).toBeGreaterThanOrEqual(0);
    }
  });

  it('rewrites the media offer: opus stereo, bandwidth lines before the first attribute, codec bounds', () => {
    const out = rewrite(recorded.mediaOffer);
    const audio = section(out, 'audio');
    expect(audio).toContain('a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1');
    expect(audio).toContain('a=fmtp:63 111/111');
    expect(audio.filter((line) => line.startsWith('b='))).toEqual([]);
    const video = section(out, 'video');
    expect(video.slice(0, 4)).toEqual(['m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 107 108 109 114 115 116 117 39 40 45 46 98 99 100 101 118 119 120', 'c=IN IP4 0.0.0.0', 'b=AS:25000', 'b=TIAS:25000000']);
    expect(video).toContain(`a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f;${SUFFIX}`);
    expect(video).toContain(`a=fmtp:45 level-idx=5;profile=0;tier=0;${SUFFIX}`);
    expect(video).toContain(`a=fmtp:98 profile-id=0;${SUFFIX}`);
    for (const rtx of ['a=fmtp:97 apt=96', 'a=fmtp:103 apt=102', 'a=fmtp:119 apt=118']) expect(video).toContain(rtx);
    // VP8 had no format line: one with only the bounds closes the section.
    expect(video.filter((line) => line.startsWith('a=fmtp:96 '))).toEqual([`a=fmtp:96 ${SUFFIX}`]);
    expect(video[video.length - 1]).toBe(`a=fmtp:96 ${SUFFIX}`);
    expect(video.some((line) => line.startsWith('a=fmtp:120 '))).toBe(false);
    expect(section(out, 'application')).toEqual(section(recorded.mediaOffer, 'application'));
  });

  it('rewrites the receive-only offer, video first', () => {
    const out = rewrite(recorded.receiveOnlyOffer);
    expect(section(out, 'video')).toContain('b=TIAS:25000000');
    expect(section(out, 'audio')).toContain('a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1');
  });
});

describe('the description rewrite: cases', () => {
  it('leaves a text without media sections alone apart from CRLF line ends', () => {
    expect(rewrite('v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\n')).toBe('v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n');
    expect(rewrite('v=0\r\ns=-')).toBe('v=0\r\ns=-');
  });

  it.each([undefined, null, '', 42])('returns %j unchanged', (value) => expect(mungeSdpBitrates(value)).toBe(value));

  it('keeps other opus parameters, in order, and sets stereo once', () => {
    const sdp = crlf('m=audio 9 RTP/AVP 111', 'a=rtpmap:111 OPUS/48000/2  ', 'a=fmtp:111 stereo=0; useinbandfec=1;;SPROP-STEREO =0', '');
    expect(rewrite(sdp)).toBe(crlf('m=audio 9 RTP/AVP 111', 'a=rtpmap:111 OPUS/48000/2  ', 'a=fmtp:111 useinbandfec=1;stereo=1;sprop-stereo=1', ''));
  });

  it('adds a format line for an opus type without one as the last line of the audio section', () => {
    const sdp = crlf('v=0', 'm=audio 9 RTP/AVP 111 0', 'a=rtpmap:111 opus/48000/2', 'a=rtpmap:0 PCMU/8000', 'm=video 0 RTP/AVP 96', 'a=rtpmap:96 VP8/90000', '');
    expect(section(rewrite(sdp), 'audio')).toEqual(['m=audio 9 RTP/AVP 111 0', 'a=rtpmap:111 opus/48000/2', 'a=rtpmap:0 PCMU/8000', 'a=fmtp:111 stereo=1;sprop-stereo=1']);
    const last = crlf('m=audio 9 RTP/AVP 111', 'a=rtpmap:111 opus/48000/2', '');
    expect(rewrite(last)).toBe(crlf('m=audio 9 RTP/AVP 111', 'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 stereo=1;sprop-stereo=1', ''));
  });

  it.each([
    ['a port of 0', 'm=audio 0 RTP/AVP 111'],
    ['opus not on the m-line', 'm=audio 9 RTP/AVP 0'],
  ])('leaves audio with %s alone', (_name, mLine) => {
    const sdp = crlf(mLine, 'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 stereo=0', '');
    expect(rewrite(sdp)).toBe(sdp);
  });

  it('gives H.264 with a format line the suffix, VP8 without one a new line, and leaves RTX alone', () => {
    const sdp = crlf(
      'm=video 9 RTP/AVP 102 96 97',
      'c=IN IP4 0.0.0.0',
      'a=rtpmap:102 H264/90000',
      'a=fmtp:102 profile-level-id=42e01f',
      'a=rtpmap:96 vp8/90000',
      'a=rtpmap:97 rtx/90000',
      'a=fmtp:97 apt=96',
      '',
    );
    expect(rewrite(sdp)).toBe(
      crlf(
        'm=video 9 RTP/AVP 102 96 97',
        'c=IN IP4 0.0.0.0',
        'b=AS:25000',
        'b=TIAS:25000000',
        'a=rtpmap:102 H264/90000',
        `a=fmtp:102 profile-level-id=42e01f;${SUFFIX}`,
        'a=rtpmap:96 vp8/90000',
        'a=rtpmap:97 rtx/90000',
        'a=fmtp:97 apt=96',
        `a=fmtp:96 ${SUFFIX}`,
        '',
      ),
    );
  });

  it.each([
    ['b=AS:1000', ['b=AS:1000', 'b=TIAS:25000000']],
    ['b=TIAS:5', ['b=TIAS:5', 'b=AS:25000']],
  ])('keeps an existing %s and adds only the other', (existing, expected) => {
    const sdp = crlf('m=video 9 RTP/AVP 96', existing, 'a=rtpmap:96 VP8/90000', '');
    expect(rewrite(sdp).split('\r\n').filter((line) => line.startsWith('b='))).toEqual(expected);
  });

  it('puts the bandwidth lines at the end of a video section without attributes, port 0 included', () => {
    const sdp = crlf('v=0', 'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'm=application 9 DTLS/SCTP 5000', 'a=x', '');
    expect(rewrite(sdp)).toBe(
      crlf('v=0', 'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'b=AS:25000', 'b=TIAS:25000000', 'm=application 9 DTLS/SCTP 5000', 'a=x', ''),
    );
  });

  it('takes other bounds', () => {
    const out = rewrite(crlf('m=video 9 RTP/AVP 96', 'a=rtpmap:96 AV1/90000'), 1000, 8000);
    expect(out).toBe(
      crlf(
        'm=video 9 RTP/AVP 96',
        'b=AS:8000',
        'b=TIAS:8000000',
        'a=rtpmap:96 AV1/90000',
        'a=fmtp:96 x-google-min-bitrate=1000;x-google-start-bitrate=1500;x-google-max-bitrate=8000',
      ),
    );
  });
});

describe('the description rewrite on any text', () => {
  const line = fc.oneof(
    fc.constantFrom(
      'm=audio 9 RTP/AVP 111 0',
      'm=audio 0 RTP/AVP 111',
      'm=video 9 RTP/AVP 96 97 102',
      'm=video 0 RTP/AVP 96',
      'm=application 9 DTLS/SCTP 5000',
      'a=rtpmap:111 opus/48000/2',
      'a=rtpmap:96 VP8/90000',
      'a=rtpmap:102 H264/90000',
      'a=rtpmap:97 rtx/90000',
      'a=fmtp:111 stereo=0;useinbandfec=1',
      'a=fmtp:111',
      'a=fmtp:102 profile-level-id=42e01f',
      'a=fmtp:97 apt=96',
      'b=AS:10',
      'b=TIAS:10',
      'c=IN IP4 0.0.0.0',
      '',
    ),
    fc.string({ maxLength: 40 }).filter((text) => !/[\r\n]/.test(text)),
  );

  it('never throws, is idempotent and grows each section by a bounded number of lines', () => {
    fc.assert(
      fc.property(fc.array(line, { maxLength: 30 }), fc.boolean(), (lines, lf) => {
        const sdp = lines.join(lf ? '\n' : '\r\n');
        const once = mungeSdpBitrates(sdp);
        expect(mungeSdpBitrates(once)).toBe(once);
        if (sdp === '') return;
        const sections = lines.filter((l) => l.startsWith('m=')).length;
        const payloadTypes = lines.filter((l) => l.startsWith('m=')).reduce((n, l) => n + l.split(' ').length, 0);
        expect(once.split('\r\n').length).toBeLessThanOrEqual(lines.length + 2 * sections + payloadTypes);
      }),
      { numRuns: 400 },
    );
  });
});
