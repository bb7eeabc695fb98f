// The user interface module: the boot script calls `start` once.
import { App } from "./app";

let started = false;

export function start() {
  if (started) return;
  started = true;
  new App(document.body).start();
}
