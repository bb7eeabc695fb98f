// A stand-in page until the real one is built: it proves the way to the host.
const status = document.getElementById('status');
window.tessilHost.invoke('tessil_state', {})
  .then((state) => { status.textContent = `Tessil ${state.version}`; })
  .catch((error) => { status.textContent = String(error); });
