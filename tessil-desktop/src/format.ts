// Texts the pages derive from the snapshot's dates, times and identifiers.

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "2025-03-07" becomes "Mar 7, 2025"; anything else is shown as it is. */
export function formatDate(value: string): string {
  const parts = value.split("-");
  if (parts.length !== 3) return value;
  const [year, month, day] = parts;
  const monthIndex = MONTHS.findIndex((_, i) => month === String(i + 1).padStart(2, "0"));
  if (!/^[0-9]{4}$/.test(year) || monthIndex < 0 || !/^[0-9]{2}$/.test(day) || day === "00") return value;
  return `${MONTHS[monthIndex]} ${Number(day)}, ${year}`;
}

/** The event's date range, or null when the event has no start date. */
export function dateRange(start: string | null, end: string | null): string | null {
  if (!start) return null;
  if (end && end !== start) return `${formatDate(start)} to ${formatDate(end)}`;
  return formatDate(start);
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** A local RFC 3339 time as "2025-03-07 14:05:09": the offset and any fraction are cut. */
export function formatTime(value: string): string {
  const bytes = encoder.encode(value);
  // Cut only where a character ends, never inside one.
  const cut = bytes.length > 19 && (bytes[19] & 0xc0) !== 0x80 ? decoder.decode(bytes.subarray(0, 19)) : value;
  return cut.split("T").join(" ");
}

const unprintable = (code: number) => code < 0x20 || (code >= 0x7f && code <= 0x9f);

/** The text without control characters, cut to `limit` characters. */
export function printable(value: string, limit: number): string {
  return Array.from(value)
    .filter((ch) => !unprintable(ch.codePointAt(0)!))
    .slice(0, limit)
    .join("");
}
