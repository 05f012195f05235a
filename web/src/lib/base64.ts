// Image data URLs to the bytes the clipboard service and the PNG save command take.

export function dataUrlToBase64(dataUrl: string): string {
  if (!dataUrl.startsWith('data:image/') || !dataUrl.includes(';base64,')) {
    throw new Error('Invalid image data URL format');
  }
  const base64 = dataUrl.split(',')[1] ?? '';
  if (base64 === '') throw new Error('Base64 data missing from image URL');
  return base64;
}

export function dataUrlToBytes(dataUrl: string): Uint8Array {
  const binary = atob(dataUrlToBase64(dataUrl));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
