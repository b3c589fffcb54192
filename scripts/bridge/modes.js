// Models and agent modes as the program names them, and what each asks of
// the agent.

// The program's model ids and the agent's names for them. The bridge begins
// on the page's default; the program tells it the stored choice once it is
// ready.
export const MODELS = { haiku: 'haiku', sonnet: 'sonnet', opus: 'opus' };
export const DEFAULT_MODEL = 'opus';

// The tool through which the agent starts a sub-agent (named either way,
// depending on the agent's version).
export const SUBAGENT_TOOLS = ['Task', 'Agent'];

const HELPER = {
  handlanger: {
    description:
      'Handlanger für klar umrissene Routinearbeit: Dateien suchen und lesen, Befehle ausführen, einfache Änderungen nach genauer Anweisung.',
    prompt:
      'Du bist ein Handlanger. Erledige genau die Teilaufgabe, die du bekommst, ohne sie auszuweiten, und berichte knapp, was du getan und gefunden hast.',
    model: 'haiku'
  }
};

const EXPERTS = {
  code: {
    description: 'Fach-Agent für Implementierung: schreibt und ändert Code sauber und im Stil des Projekts.',
    prompt:
      'Du bist Experte für Implementierung. Setze die Aufgabe im Stil des vorhandenen Codes um, halte Änderungen klein und nenne die geänderten Dateien.'
  },
  test: {
    description: 'Fach-Agent für Tests: schreibt Tests, führt sie aus und deutet Fehlschläge.',
    prompt:
      'Du bist Experte für Tests. Schreibe Tests, die echte Fehler finden, führe sie aus und berichte Ergebnis und Ursache von Fehlschlägen.'
  },
  review: {
    description: 'Fach-Agent für Prüfung: liest Änderungen kritisch auf Fehler, Risiken und Lesbarkeit.',
    prompt:
      'Du bist Experte für Code-Prüfung. Lies die Änderungen kritisch, nenne Fehler, Risiken und unklare Stellen mit Datei und Zeile, und schlage Verbesserungen vor.'
  }
};

// solo: works alone, sub-agents are not offered at all.
// handlanger: plans and decides itself, hands routine sub-tasks to helpers.
// experten: calls on specialist sub-agents for implementation, tests, review.
// auto: all of these at hand; the agent chooses per task.
export const MODES = {
  solo: {
    instructions: 'Arbeitsweise "solo": Erledige jede Aufgabe selbst, ohne Sub-Agents zu starten.',
    agents: {},
    disallowedTools: SUBAGENT_TOOLS
  },
  handlanger: {
    instructions:
      'Arbeitsweise "handlanger": Du planst und entscheidest selbst. Gib klar umrissene Teilaufgaben (suchen, lesen, Befehle ausführen, einfache Änderungen) an den Sub-Agent "handlanger" ab, mehrere auch gleichzeitig, und prüfe seine Ergebnisse.',
    agents: HELPER,
    disallowedTools: []
  },
  experten: {
    instructions:
      'Arbeitsweise "experten": Ziehe für jede Teilaufgabe den passenden Fach-Agent hinzu: "code" für die Umsetzung, "test" für Tests, "review" für die Prüfung. Fasse ihre Ergebnisse für den Benutzer zusammen.',
    agents: EXPERTS,
    disallowedTools: []
  },
  auto: {
    instructions:
      'Arbeitsweise "auto": Entscheide je Aufgabe selbst: Einfaches erledigst du allein, Routinearbeit gibst du an den "handlanger" ab, für Umsetzung, Tests und Prüfung ziehst du die Fach-Agents "code", "test" und "review" hinzu.',
    agents: { ...HELPER, ...EXPERTS },
    disallowedTools: []
  }
};
export const DEFAULT_MODE = 'solo';
