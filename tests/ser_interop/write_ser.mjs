// Writes one SER capture with fitsjs-ng, for the cross-check tests:
//   node write_ser.mjs OUT COLOR_ID DEPTH WIDTH HEIGHT FRAMES little|big FLAG
// The samples are stored in the byte order named; FLAG (0 or 1) is the header's byte-order
// flag, which fitsjs-ng writes as most programs do: 0 for little endian.
// Sample of plane p at (x, y) of frame f: (f * 37 + x * 523 + y * 1201 + p * 101) modulo the
// depth's range, so every frame, row and plane differs. Timestamps: 20 ms apart.
import { writeFileSync } from 'node:fs';
import { writeSER } from 'fitsjs-ng';

const [out, colorArg, depthArg, widthArg, heightArg, framesArg, order, flag] =
  process.argv.slice(2);
const colorId = Number(colorArg), depth = Number(depthArg);
const width = Number(widthArg), height = Number(heightArg), count = Number(framesArg);
const planes = colorId === 100 || colorId === 101 ? 3 : 1;
const bytes = depth <= 8 ? 1 : 2;
const range = 2 ** depth;
const littleEndian = order === 'little';
const startTicks = 639224262000000000n;  // 2026-08-15T21:30:00 UTC

const frames = [];
for (let f = 0; f < count; ++f) {
  const frame = new Uint8Array(width * height * planes * bytes);
  const view = new DataView(frame.buffer);
  let i = 0;
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x)
      for (let p = 0; p < planes; ++p, ++i) {
        const v = (f * 37 + x * 523 + y * 1201 + p * 101) % range;
        if (bytes === 1) frame[i] = v;
        else view.setUint16(2 * i, v, littleEndian);
      }
  frames.push(frame);
}
const timestamps = frames.map((_, f) => startTicks + BigInt(f) * 200000n);
const file = writeSER(
  {
    header: {
      colorId, width, height, pixelDepth: depth, littleEndian: flag === '0',
      observer: 'Interop', instrument: 'fitsjs-ng', telescope: 'none',
      startTime: startTicks, startTimeUtc: startTicks,
    },
    frames,
    timestamps,
  },
  { strictValidation: true });
writeFileSync(out, new Uint8Array(file));
