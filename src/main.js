const { invoke } = window.ravlin;

window.addEventListener("DOMContentLoaded", async () => {
  const available = await invoke("sysytem_available");
  document.getElementById("availability").textContent = String(available);
});
