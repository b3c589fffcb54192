// The line protocol cannot ask the user about a tool call, so nothing here
// waits for an answer. The agent's own settings files (user and project)
// decide first; what they leave open reaches this handler, which lets file
// edits inside the project folder through and refuses everything else with a
// message that names the setting to change.
import fs from 'node:fs';
import path from 'node:path';

// Tools that only write a file, and the input key naming it.
const FILE_EDIT_TOOLS = { Edit: 'file_path', MultiEdit: 'file_path', Write: 'file_path', NotebookEdit: 'notebook_path' };

// The path with every symbolic link of its existing part resolved, so that
// a link inside the project cannot lead an edit out of it.
function realPath(p) {
  const rest = [];
  let cur = path.resolve(p);
  for (;;) {
    try {
      return path.join(fs.realpathSync(cur), ...rest);
    } catch {
      const parent = path.dirname(cur);
      if (parent === cur) return path.resolve(p);
      rest.unshift(path.basename(cur));
      cur = parent;
    }
  }
}

// Whether `file` (relative paths taken from `folder`) lies below `folder`.
export function insideFolder(file, folder) {
  const rel = path.relative(realPath(folder), realPath(path.resolve(folder, file)));
  return rel !== '' && !rel.startsWith('..') && !path.isAbsolute(rel);
}

// A rule for "permissions.allow" that would let this very call through.
export function suggestedRule(tool, input) {
  const command = typeof input?.command === 'string' ? input.command.trim() : '';
  if (tool === 'Bash' && command) {
    if (command.length <= 80 && !command.includes('\n')) return `Bash(${command})`;
    return `Bash(${command.split(/\s+/)[0]}:*)`;
  }
  const key = FILE_EDIT_TOOLS[tool] ?? (tool === 'Read' ? 'file_path' : undefined);
  if (key && typeof input?.[key] === 'string') return `${tool}(/${path.resolve(input[key])})`;
  if (tool === 'WebFetch' && typeof input?.url === 'string') {
    try {
      return `WebFetch(domain:${new URL(input.url).hostname})`;
    } catch {
      // not a URL: the plain tool name below
    }
  }
  return tool;
}

export function refusalText(tool, input, projectDir) {
  const project = path.join(projectDir, '.claude', 'settings.json');
  return (
    `„${tool}" wurde nicht ausgeführt: Die Einstellungen des Agents erlauben diesen Aufruf nicht, ` +
    `und Pallwick kann dafür nicht nachfragen. Zum Erlauben eine Regel wie "${suggestedRule(tool, input)}" ` +
    `in die Liste "permissions.allow" von ${project} (nur dieses Projekt) oder ~/.claude/settings.json ` +
    `(alle Projekte) eintragen und die Nachricht erneut senden.`
  );
}

// The agent's permission callback. `onRefusal(text)` shows a refusal in the
// chat.
export function permissionHandler(projectDir, onRefusal) {
  return async (tool, input, options) => {
    const key = FILE_EDIT_TOOLS[tool];
    const file = key ? input?.[key] : undefined;
    if (typeof file === 'string' && file && insideFolder(file, projectDir)) {
      return { behavior: 'allow', updatedInput: input };
    }
    const message = refusalText(tool, input, projectDir);
    if (!options?.signal?.aborted) onRefusal(message);
    return { behavior: 'deny', message };
  };
}
