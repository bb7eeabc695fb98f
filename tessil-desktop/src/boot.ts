// Starts the user interface once the page has loaded its module.
import * as ui from "tessil-desktop-ui";

declare global {
  interface Window {
    tessilDesktopUi?: typeof ui;
  }
}

window.tessilDesktopUi = ui;
window.dispatchEvent(new CustomEvent("tessil-desktop-started", { detail: ui }));
ui.start();
