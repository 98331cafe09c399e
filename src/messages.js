// Every text the page shows, in each of its languages, side by side under the
// same keys. "zh-CN" is the document's own language: its texts are the ones
// index.html holds. A "{name}" in a text is filled in by `format`; a text
// that depends on a count holds one form for each plural category of its
// language.

export const documentLanguage = "zh-CN";

export const messages = {
  "zh-CN": {
    note_scope: "本工具仅为V23提供系统备份删除功能",
    note_password: "工作过程中需要多次输入密码，请勿中断操作",
    note_care: "备份删除后，难以恢复，请谨慎操作",
    note_privacy: "本工具不会收集及上传任何个人信息，请放心使用",
    note_vendor: "若官方有提供类似功能，请直接使用官方工具",
    start: "现在开始查找吧！",
    listing_failed: "未能查找备份：{reason}",
    reason_listing_error: "查找时出错",
    unsupported: "本工具暂时仅支持DeepinV23 Linux系统，不便之处，还请见谅",
    feedback: "反馈邮箱：{address}",
    confirm: "确认删除",
    finish: "完成清理",

    count: "系统内查到有 {count} 个备份",
    clean: "没有查到备份文件，您的系统非常清洁！！",
    service_unknown: "；未能连接系统备份服务，无法得知当前版本",
    selected_count: "已选择 {count} 个备份",
    space: "；可用空间 {free}",
    space_with_boot: "；可用空间 {free}，/boot 可用 {boot}",
    size_bytes: "{count} 字节",
    space_grew: "；可用空间增加了 {size}",

    mark_active: "当前版本",
    mark_oldest: "最早的备份",
    unavailable: "不能删除",
    kind_0: "系统更新前",
    kind_1: "手动备份",
    kind_2: "安装时",
    details_separator: " · ",
    item_separator: "，",
    protected_active: "{name} 是系统的当前版本，不能删除",
    protected_oldest: "{name} 是系统最早的备份，不能删除",

    step_1: "删除备份引用",
    step_2: "清理系统仓库",
    step_3: "删除快照目录",
    step_4: "更新启动菜单",
    deleting_checks: "正在删除 {name}：先向系统备份服务确认",
    deleting_step: "正在删除 {name}：第 {step}/4 步，{action}",
    deleting_many_checks: "正在删除 {count} 个备份：先向系统备份服务确认",
    deleting_many_step: "正在删除 {count} 个备份：第 {step}/4 步，{action}",
    waiting: "等待系统备份服务完成当前任务",
    elapsed: "（已用时 {time}）",
    unfinished: "上次删除未完成：{names} 的引用已删除，还需{steps}",
    left_2: "清理系统仓库",
    left_3: "删除快照目录",
    left_4: "更新启动菜单",
    finishing_checks: "正在完成清理：先向系统备份服务确认",
    finishing_step: "正在完成清理：第 {step}/4 步，{action}",
    finish_failed: "清理未完成",
    finish_failed_because: "清理未完成：{reason}",
    finish_nothing_left: "没有需要完成的清理",
    no_longer_exists: "{name} 已不存在，已从列表中移除",
    list_separator: "、",
    not_deleted: "删除未完成，该备份仍然保留",
    not_deleted_because: "删除未完成，该备份仍然保留：{reason}",
    not_deleted_many: "删除未完成，这些备份仍然保留",
    not_deleted_many_because: "删除未完成，这些备份仍然保留：{name}，{reason}",
    not_deleted_many_as: "删除未完成，这些备份仍然保留：{reason}",
    reason_active: "它是系统的当前版本",
    reason_first: "它是系统最早的备份",
    reason_busy: "系统备份服务正忙，请稍后再试",
    reason_rollback: "系统还原正在等待执行",
    reason_dismissed: "你取消了身份验证",
    reason_unauthorized: "未获授权",
    close_refused: "删除进行中，请等待完成后再关闭窗口",
    close_refused_finish: "清理进行中，请等待完成后再关闭窗口",
    close_refused_during: "{refusal}；{progress}",
  },
  en: {
    note_scope: "This tool only deletes system backups, and only on Deepin V23",
    note_password: "It asks for your password several times while it works; do not interrupt it",
    note_care: "A deleted backup is hard to recover, so act with care",
    note_privacy: "This tool neither collects nor uploads any personal information",
    note_vendor: "If Deepin itself offers the same function, use its official tool instead",
    start: "Find my backups now!",
    listing_failed: "Could not look for backups: {reason}",
    reason_listing_error: "an error occurred",
    unsupported: "For now this tool supports only Deepin V23 Linux. Sorry for the inconvenience",
    feedback: "Feedback: {address}",
    confirm: "Confirm deletion",
    finish: "Finish cleanup",

    count: { one: "Found {count} backup on this system", other: "Found {count} backups on this system" },
    clean: "No backups found: your system is very clean!",
    service_unknown: ". The backup service did not answer: active version unknown",
    selected_count: { one: "{count} backup selected", other: "{count} backups selected" },
    space: ". Free space: {free}",
    space_with_boot: ". Free space: {free}, /boot: {boot}",
    size_bytes: { one: "{count} byte", other: "{count} bytes" },
    space_grew: ". Free space grew by {size}",

    mark_active: "active version",
    mark_oldest: "first backup",
    unavailable: "cannot be deleted",
    kind_0: "before a system update",
    kind_1: "made by you",
    kind_2: "at installation",
    details_separator: " · ",
    item_separator: ", ",
    protected_active: "{name} is the system's active version and cannot be deleted",
    protected_oldest: "{name} is the system's first backup and cannot be deleted",

    step_1: "deleting the backup's reference",
    step_2: "cleaning the system repository",
    step_3: "removing the snapshot folder",
    step_4: "updating the boot menu",
    deleting_checks: "Deleting {name}: checking with the system's backup service first",
    deleting_step: "Deleting {name}: step {step} of 4, {action}",
    deleting_many_checks: "Deleting {count} backups: checking with the system's backup service first",
    deleting_many_step: "Deleting {count} backups: step {step} of 4, {action}",
    waiting: "Waiting for the system's backup service to finish its current task",
    elapsed: " ({time} so far)",
    unfinished: "Unfinished deletion of {names}; still to do: {steps}",
    left_2: "repository cleanup",
    left_3: "snapshot removal",
    left_4: "boot menu update",
    finishing_checks: "Finishing cleanup: checking with the system's backup service first",
    finishing_step: "Finishing cleanup: step {step} of 4, {action}",
    finish_failed: "The cleanup was not finished",
    finish_failed_because: "The cleanup was not finished, as {reason}",
    finish_nothing_left: "Nothing is left to clean up",
    no_longer_exists: "{name} no longer exists and was taken off the list",
    list_separator: ", ",
    not_deleted: "Not deleted: the backup is kept",
    not_deleted_because: "Not deleted: the backup is kept, as {reason}",
    not_deleted_many: "Not deleted: the backups are kept",
    not_deleted_many_because: "Not deleted: the backups are kept, as {name}: {reason}",
    not_deleted_many_as: "Not deleted: the backups are kept, as {reason}",
    reason_active: "it is the system's active version",
    reason_first: "it is the system's first backup",
    reason_busy: "the system's backup service is busy; try again later",
    reason_rollback: "a system rollback is waiting to run",
    reason_dismissed: "you cancelled the authentication",
    reason_unauthorized: "it was not authorized",
    close_refused: "Wait for the deletion to end before you close the window",
    close_refused_finish: "Keep the window open until the cleanup ends",
    close_refused_during: "{refusal}. {progress}",
  },
};

// The text of `key` in `language` with its placeholders filled in, in one
// pass, so that a "{...}" inside a filled-in value stays as it is. A text with
// plural forms picks the one that `params.count` asks for.
export function format(language, key, params = {}) {
  let text = messages[language][key];
  if (typeof text === "object") text = text[new Intl.PluralRules(language).select(params.count)] ?? text.other;
  return text.replace(/\{(\w+)\}/g, (placeholder, name) => (name in params ? String(params[name]) : placeholder));
}

// The placeholders of every form of a text, sorted, for comparing languages.
export function placeholders(value) {
  const forms = typeof value === "object" ? Object.values(value) : [value];
  return [...new Set(forms.flatMap((form) => Array.from(form.matchAll(/\{(\w+)\}/g), (match) => match[1])))].sort();
}
