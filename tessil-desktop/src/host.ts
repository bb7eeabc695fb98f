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

/**
 * The command's result as compact JSON text, or the text to show. Equal results
 * give equal texts, so a caller can tell an answer it already has by its text
 * alone, without reading it again.
 */
export async function callHostJson(command: string, args: unknown): Promise<Outcome<string>> {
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
  let json: string | undefined;
  try {
    json = answer === undefined ? "null" : JSON.stringify(answer);
  } catch {
    json = undefined;
  }
  return json === undefined ? failed(NO_RESPONSE) : { ok: true, value: json };
}

/** A result's JSON text read as `T`; a text that does not read gives the fixed error text. */
export function readJson<T>(json: string, read: Reader<T>): Outcome<T> {
  let value: T | undefined;
  try {
    value = read(JSON.parse(json));
  } catch {
    value = undefined;
  }
  return value === undefined ? failed(NO_RESPONSE) : { ok: true, value };
}

export async function callHost<T>(command: string, args: unknown, read: Reader<T>): Promise<Outcome<T>> {
  const outcome = await callHostJson(command, args);
  return outcome.ok ? readJson(outcome.value, read) : outcome;
}
