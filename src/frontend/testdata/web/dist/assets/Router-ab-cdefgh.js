window.__router = 1;
