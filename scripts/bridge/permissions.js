// The line protocol cannot ask the user about a tool call, so nothing here
// waits for an answer. The agent's own settings files (user and project)
// decide first; what they leave open reaches this handler, which lets file
// edits inside the project folder through and refuses everything else with a
// message that names the setting to change.
import fs from 'node:fs';
import path from 'node:path';

// Tools that only write a file, and the input key naming it.
const FILE_EDIT_TOOLS = { Edit: 'file_path', MultiEdit: 'file_path', Write: 'file_path', NotebookEdit: 'notebook_path' };

// Links followed before a path counts as unresolvable, as the system's own
// limit for a chain of links.
const MAX_LINKS = 40;

// The path with every symbolic link resolved, so that a link inside the
// project cannot lead an edit out of it. Parts that do not exist yet are
// kept as written; a dangling link is followed to where it points, since an
// edit through it creates its target there. null when that cannot be told
// (a loop of links, a folder that cannot be read).
function realPath(p, links = 0) {
  if (links > MAX_LINKS) return null;
  const rest = [];
  let cur = path.resolve(p);
  for (;;) {
    try {
      return path.join(fs.realpathSync(cur), ...rest);
    } catch {
      let stat;
      try {
        stat = fs.lstatSync(cur);
      } catch (e) {
        if (e?.code !== 'ENOENT') return null;
      }
      if (stat?.isSymbolicLink()) {
        let target;
        try {
          target = fs.readlinkSync(cur);
        } catch {
          return null;
        }
        return realPath(path.join(path.resolve(path.dirname(cur), target), ...rest), links + 1);
      }
      if (stat) return null;
      const parent = path.dirname(cur);
      if (parent === cur) return null;
      rest.unshift(path.basename(cur));
      cur = parent;
    }
  }
}

// Whether `file` (relative paths taken from `folder`) lies below `folder`.
export function insideFolder(file, folder) {
  const base = realPath(folder);
  const target = realPath(path.resolve(folder, file));
  if (base === null || target === null) return false;
  const rel = path.relative(base, target);
  return rel !== '' && !rel.startsWith('..') && !path.isAbsolute(rel);
}

// The home folder or the root as the agent's folder: Pallwick was started
// from a menu or a bare terminal, not from a project. Edits there are not
// let through on their own, as "inside the project" would mean the whole
// home folder.
export function broadFolder(folder, home = process.env.HOME) {
  const real = realPath(folder);
  if (real === null) return false;
  if (real === path.parse(real).root) return true;
  const realHome = home ? realPath(home) : null;
  return realHome !== null && real === realHome;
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

// The agent reads the project's settings file only for a folder whose trust
// prompt was accepted in the agent program itself, which Pallwick never
// shows; the user's own file always counts, so it is named first.
export function refusalText(tool, input, projectDir) {
  const project = path.join(projectDir, '.claude', 'settings.json');
  return (
    `„${tool}" wurde nicht ausgeführt: Die Einstellungen des Agents erlauben diesen Aufruf nicht, ` +
    `und Pallwick kann dafür nicht nachfragen. Zum Erlauben in ~/.claude/settings.json in die Liste ` +
    `"permissions.allow" die Zeile "${suggestedRule(tool, input)}" eintragen und die Nachricht erneut senden. ` +
    `Die Projektdatei ${project} gilt erst, wenn der Ordner im Agent-Programm einmal als vertrauenswürdig ` +
    `bestätigt wurde (dort im Projektordner starten und die Frage nach dem Vertrauen bejahen).`
  );
}

// The agent's permission callback. `onRefusal(text)` shows a refusal in the
// chat. With `editsInside` false (a home or root folder) edits get no
// permission of their own either.
export function permissionHandler(projectDir, onRefusal, { editsInside = true } = {}) {
  return async (tool, input, options) => {
    const key = FILE_EDIT_TOOLS[tool];
    const file = key ? input?.[key] : undefined;
    if (editsInside && typeof file === 'string' && file && insideFolder(file, projectDir)) {
      return { behavior: 'allow', updatedInput: input };
    }
    const message = refusalText(tool, input, projectDir);
    if (!options?.signal?.aborted) onRefusal(message);
    return { behavior: 'deny', message };
  };
}
