// An agent turn as this window follows it. Its answer, agent-side id and
// totals belong to the session the message was sent for, whichever session
// is shown when they arrive; and one window stores them: the one that led
// when the turn began, or the one that took the lead while it ran (the
// former leader's window is gone then).
import { get } from 'svelte/store';
import { isLeader, onLeaderChange, type Unlisten } from '$lib/api';
import { currentSessionId, sessionStats, type PageMessage, type SessionStats } from '$lib/stores';

export interface OpenAnswer {
	// The answer as it grows; kept here, as it leaves the chat list when the
	// user switches sessions.
	message: PageMessage;
	agentId: string;
}

export interface Turn {
	sessionId: string | null;
	// The session's totals before this turn's results, for a session that
	// is no longer shown.
	stats: SessionStats;
	owned: boolean;
	answer: OpenAnswer | null;
}

// What this window sent last and no turn has taken up yet.
let sent: Pick<Turn, 'sessionId' | 'stats'> | null = null;
let turn: Turn | null = null;

function shownSession(): Pick<Turn, 'sessionId' | 'stats'> {
	return { sessionId: get(currentSessionId), stats: get(sessionStats) };
}

// Called as a message goes out for the shown session.
export function noteSent(): void {
	sent = shownSession();
}

export function forgetSent(): void {
	sent = null;
}

// The open turn, opened now for what was sent last (or the shown session
// when this window sent nothing) if none is open.
export function beginTurn(): Turn {
	if (!turn) {
		turn = { ...(sent ?? shownSession()), owned: isLeader(), answer: null };
		sent = null;
	}
	return turn;
}

export function openTurn(): Turn | null {
	return turn;
}

// The open turn or, when none is, a passing one for the shown session, as
// a result outside any turn is booked.
export function turnOrShown(): Turn {
	return turn ?? { ...shownSession(), owned: isLeader(), answer: null };
}

export function endTurn(): Turn | null {
	const t = turn;
	turn = null;
	return t;
}

// Whether the turn's session is the one this window shows.
export function shows(t: Turn): boolean {
	return t.sessionId === get(currentSessionId);
}

export function followLeadership(): Unlisten {
	return onLeaderChange((leader) => {
		if (leader && turn) turn.owned = true;
	});
}
