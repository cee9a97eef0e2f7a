// A small panel: shows how many layers the active document has.
const { app } = require("photoshop");

function countLayers() {
  const out = document.getElementById("layer-count");
  const doc = app.activeDocument;
  if (!doc) {
    out.textContent = "Open a document to count its layers.";
    return;
  }
  const n = doc.layers.length;
  out.textContent = `${doc.title} has ${n} layer${n === 1 ? "" : "s"}.`;
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("refresh").addEventListener("click", countLayers);
  countLayers();
});
