// The page's one way to the host: a named command with a JSON object of
// arguments, answered with a typed result or a sentence the page can show.
import type { Reader } from "./read";

export const NO_RESPONSE = "The Tessil application did not respond.";

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

interface HostInterface {
  invoke(command: string, args: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    tessilHost?: HostInterface;
  }
}

const failed = (error: string): Outcome<never> => ({ ok: false, error });

export async function callHost<T>(command: string, args: unknown, read: Reader<T>): Promise<Outcome<T>> {
  let pending: Promise<unknown>;
  try {
    let json = JSON.stringify(args ?? null);
    if (json === "null") json = "{}";
    // The host only ever sees plain JSON data, whatever the caller passed.
    pending = Promise.resolve(window.tessilHost!.invoke(command, JSON.parse(json)));
  } catch {
    return failed(NO_RESPONSE);
  }
  let answer: unknown;
  try {
    answer = await pending;
  } catch (rejection) {
    return failed(typeof rejection === "string" ? rejection : NO_RESPONSE);
  }
  let value: T | undefined;
  try {
    const json = answer === undefined ? "null" : JSON.stringify(answer);
    value = json === undefined ? undefined : read(JSON.parse(json));
  } catch {
    value = undefined;
  }
  return value === undefined ? failed(NO_RESPONSE) : { ok: true, value };
}
