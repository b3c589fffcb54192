// What a user reads in the chat when a turn fails, in German, with what to
// do about it. The agent's own English wording goes to the monitor only.

const LOGIN_HELP =
  'Melde dich einmal im Terminal beim Agent an (siehe README, Abschnitt "Anmeldung beim Agent") ' +
  'oder setze die Umgebungsvariable ANTHROPIC_API_KEY, bevor du Pallwick startest.';

export const MESSAGES = {
  login: `🔑 Keine Anmeldung beim Claude-Dienst: Es ist weder ein Login noch ein gültiger API-Schlüssel eingerichtet. ${LOGIN_HELP} Danach die Nachricht erneut senden.`,
  network:
    '🌐 Keine Verbindung zum Claude-Dienst: Netzwerk oder Dienst sind nicht erreichbar. Bitte die Internetverbindung prüfen und die Nachricht erneut senden.',
  limit: '⏳ Der Claude-Dienst meldet ein erreichtes Nutzungslimit. Bitte später erneut versuchen.',
  billing: '💳 Der Claude-Dienst lehnt die Anfrage wegen der Abrechnung ab. Bitte Konto und Guthaben prüfen.',
  service:
    '⚠️ Der Claude-Dienst ist gerade gestört oder überlastet. Bitte in einem Moment die Nachricht erneut senden.',
  model: '⚠️ Das gewählte Modell steht für diesen Zugang nicht zur Verfügung. Bitte ein anderes Modell wählen.',
  empty: '⚠️ Der Agent hat die Antwort ohne Ergebnis beendet. Bitte die Nachricht erneut senden.'
};

// The service refuses the credentials themselves: another attempt with the
// same ones cannot succeed.
export const LOGIN_STATUS = new Set([401, 403]);
const LOGIN_ERRORS = new Set(['authentication_failed', 'oauth_org_not_allowed', 'account_on_hold', 'verification_required']);
const LOGIN_TEXT = /not logged in|\/login|invalid api key|authentication|unauthori[sz]ed|no_credential/i;
const NETWORK_TEXT = /ENOTFOUND|ECONNREFUSED|ECONNRESET|ETIMEDOUT|EAI_AGAIN|EHOSTUNREACH|ENETUNREACH|fetch failed|connection error|reach the API|internet|DNS/i;

function cut(text, n = 300) {
  const t = String(text ?? '').trim();
  return t.length > n ? `${t.slice(0, n)}…` : t;
}

// A failed turn as the agent reported it: `apiError` and `status` from its
// result, `assistantError` from an answer it marked as failed, `text` its own
// description.
export function describeFailure({ apiError, assistantError, status, text }) {
  if (LOGIN_ERRORS.has(assistantError) || apiError === 'no_credential' || LOGIN_STATUS.has(status) || LOGIN_TEXT.test(text ?? '')) {
    return MESSAGES.login;
  }
  if (apiError === 'connection_failed' || NETWORK_TEXT.test(text ?? '')) return MESSAGES.network;
  if (assistantError === 'rate_limit' || status === 429) return MESSAGES.limit;
  if (assistantError === 'billing_error' || status === 402) return MESSAGES.billing;
  if (assistantError === 'model_not_found') return MESSAGES.model;
  if (assistantError === 'overloaded' || assistantError === 'server_error' || (typeof status === 'number' && status >= 500)) {
    return MESSAGES.service;
  }
  return `⚠️ Der Agent hat mit einem Fehler geendet: ${cut(text) || 'ohne Beschreibung'}`;
}

// An exception out of the SDK itself.
export function describeCrash(error) {
  const text = String(error?.message ?? error);
  if (LOGIN_TEXT.test(text)) return MESSAGES.login;
  if (NETWORK_TEXT.test(text)) return MESSAGES.network;
  return `💥 Interner Fehler im Agent-SDK: ${cut(text)}. Die Bridge läuft weiter; die Nachricht kann erneut gesendet werden.`;
}

export function describeMissingSdk(error) {
  return (
    `📦 Das Agent-SDK konnte nicht geladen werden (${cut(error?.message ?? error, 200)}). ` +
    'Bitte ./scripts/run einmal ausführen, das installiert es, und Pallwick neu starten.'
  );
}

// Why the agent is waiting to try again, as the status line names it.
function retryReason(status, m) {
  if (status === 529) return 'Dienst überlastet (529)';
  if (status === 429) return m?.usage_limit ? 'Nutzungslimit erreicht (429)' : 'Zu viele Anfragen (429)';
  if (status === 408) return 'Zeitüberschreitung beim Dienst (408)';
  if (typeof status === 'number' && status >= 500) return `Dienst gestört (${status})`;
  if (typeof status === 'number') return `Anfrage abgelehnt (${status})`;
  if (m?.no_response) return 'Dienst antwortet nicht';
  return 'Verbindung zum Dienst unterbrochen';
}

// A wait in whole seconds, minutes or hours, rounded up so that the line
// never promises the attempt sooner than it comes.
function waitText(ms) {
  const s = Math.max(1, Math.ceil((Number.isFinite(ms) && ms > 0 ? ms : 0) / 1000));
  if (s < 120) return `${s} s`;
  const min = Math.ceil(s / 60);
  if (min < 120) return `${min} min`;
  return `${Math.floor(min / 60)} h ${min % 60} min`;
}

// The status line of one retry the agent announced (its "api_retry"
// message), e.g. "Dienst überlastet (529) – neuer Versuch 3 von 10 in 8 s".
export function retryText(m) {
  const status = Number.isInteger(m?.error_status) ? m.error_status : null;
  const of = Number.isFinite(m?.max_retries) ? ` von ${m.max_retries}` : '';
  const attempt = Number.isFinite(m?.attempt) ? ` ${m.attempt}${of}` : '';
  return `${retryReason(status, m)} – neuer Versuch${attempt} in ${waitText(m?.retry_delay_ms)}`;
}
