const invoke = window.ravlin.invoke;
const listen = window.ravlin.event.listen;

// The four steps of a deletion, as the backend numbers them from 1.
const removalSteps = ["删除备份引用", "清理系统仓库", "删除快照目录", "更新启动菜单"];

let unautherizedView;
let autherizedView;
let welcomePanel;
let unwelcomePanel;
let backupsList;
let confirmDeleteBtn;
let backupCountMsg;

let selectedBackup = null;
let backups_count = 0;

// The window takes input while a command runs, so a click must not start a
// second listing or move the selection away from the backup being deleted.
let deletionPending = false;
// The steps after the first that did not succeed in the deletion under way.
let unfinishedSteps = [];

async function determineAvailability() {
  const available = await invoke("sysytem_available");
  if (available) {
    unwelcomePanel.style.display = "none";
  } else {
    welcomePanel.style.display = "none";
    unwelcomePanel.style.display = "block";
  }
}

async function try_read_backups() {
  return await invoke("list_ravlin_restorations");
}

function select_backup(event) {
  if (deletionPending) return;
  if (selectedBackup) {
    selectedBackup.className = "list-element-unselcted";
    selectedBackup.setAttribute("aria-selected", "false");
  }
  selectedBackup = event.currentTarget;
  selectedBackup.className = "list-element-selcted";
  selectedBackup.setAttribute("aria-selected", "true");
  confirmDeleteBtn.disabled = false;
}

// Enter and Space on a focused item do what a click does.
function select_backup_by_key(event) {
  if (event.key !== "Enter" && event.key !== " ") return;
  event.preventDefault();
  select_backup(event);
}

async function load_backup_file() {
  const listing = await try_read_backups();
  if (listing[0] === "false") return false;
  const names = listing.slice(1);
  for (const name of names) {
    const item = document.createElement("li");
    item.textContent = name;
    item.className = "list-element-unselcted";
    item.id = name;
    item.tabIndex = 0;
    item.setAttribute("role", "option");
    item.setAttribute("aria-selected", "false");
    item.addEventListener("click", select_backup);
    item.addEventListener("keydown", select_backup_by_key);
    backupsList.appendChild(item);
  }
  backups_count = names.length;
  return true;
}

function switchToAutherizedView() {
  unautherizedView.style.display = "none";
  autherizedView.style.display = "flex";
}

function show_backup_count() {
  if (backups_count > 0) {
    backupCountMsg.textContent = `系统内查到有 ${backups_count} 个备份`;
  } else {
    backupCountMsg.textContent = "没有查到备份文件，您的系统非常清洁！！";
  }
}

// While a deletion runs, the count message tells which step it is at.
function show_removal_step({ payload }) {
  if (!deletionPending || !selectedBackup || payload.name !== selectedBackup.id) return;
  const step = removalSteps[payload.step - 1];
  if (payload.phase === "start") {
    backupCountMsg.textContent = `正在删除 ${payload.name}：第 ${payload.step}/4 步，${step}`;
  } else if (payload.phase === "end" && !payload.succeeded && payload.step > 1) {
    unfinishedSteps.push(step);
  }
}

// The window stays open until the deletion has run all its steps.
function show_close_refused() {
  backupCountMsg.textContent = "删除进行中，请等待完成后再关闭窗口";
}

async function confirm_deleting_backup() {
  if (!selectedBackup || deletionPending) return;
  const item = selectedBackup;
  confirmDeleteBtn.disabled = true;
  deletionPending = true;
  unfinishedSteps = [];
  try {
    await invoke("remove_backup", { name: item.id });
  } catch {
    // Nothing was deleted: the backup stays listed and selected, so that a
    // click on it offers the deletion again.
    backupCountMsg.textContent = "删除未完成，该备份仍然保留";
    return;
  } finally {
    deletionPending = false;
  }
  item.remove();
  selectedBackup = null;
  backups_count -= 1;
  show_backup_count();
  // The backup is gone; what is left of it is named, so that it can be dealt with.
  if (unfinishedSteps.length > 0) {
    backupCountMsg.textContent += `；上次删除未完成的步骤：${unfinishedSteps.join("、")}`;
  }
}

window.addEventListener("DOMContentLoaded", () => {
  unautherizedView = document.getElementById("unautherized-container");
  autherizedView = document.getElementById("autherized-container");
  welcomePanel = document.getElementById("welcome-using");
  unwelcomePanel = document.getElementById("unwelcome-using");
  backupsList = document.getElementById("backups-list");
  confirmDeleteBtn = document.getElementById("confirmation");
  backupCountMsg = document.getElementById("backups_count_msg");

  confirmDeleteBtn.addEventListener("click", (event) => {
    event.preventDefault();
    confirm_deleting_backup();
  });

  const startBtn = document.getElementById("authorize-btn");
  startBtn.addEventListener("click", async (event) => {
    event.preventDefault();
    if (startBtn.disabled) return;
    startBtn.disabled = true;
    let loaded = false;
    try {
      loaded = await load_backup_file();
    } finally {
      if (!loaded) startBtn.disabled = false;
    }
    if (loaded) {
      switchToAutherizedView();
      show_backup_count();
    }
  });

  listen("removal-step", show_removal_step);
  listen("close-refused", show_close_refused);

  determineAvailability();

  document.addEventListener("contextmenu", (event) => event.preventDefault());
});
