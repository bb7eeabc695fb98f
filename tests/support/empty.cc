// Keeps the support library non-empty before any peer exists.
