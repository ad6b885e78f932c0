// The colour the engine painted at one point of the page, read from a 1×1 screenshot.
import { inflateSync } from "node:zlib";

// A one-pixel PNG holds one scan line of one pixel: whatever its filter, with no pixel to its
// left or above, the stored bytes are the colour itself.
export function onePixel(png) {
  let at = 8;
  let colourType = null;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      if (body.readUInt32BE(0) !== 1 || body.readUInt32BE(4) !== 1 || body[8] !== 8) throw new Error("not a 1×1 8-bit PNG");
      colourType = body[9];
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  if (colourType !== 2 && colourType !== 6) throw new Error(`PNG colour type ${colourType}`);
  const raw = inflateSync(Buffer.concat(data));
  return [raw[1], raw[2], raw[3]];
}

export async function pixelAt(page, x, y) {
  return onePixel(await page.screenshot({ clip: { x: Math.floor(x), y: Math.floor(y), width: 1, height: 1 } }));
}
