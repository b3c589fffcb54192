// The model the agent works with. The settings and "/model NAME" in the
// chat take the same road: the native side stores the choice and passes it
// to the agent, and the window's label shows the choice, never what a
// result reports.
import { invoke } from '$lib/api';
import { addMessage, currentModel } from '$lib/stores';
import { log } from '$lib/log';
import { reportFailure } from '$lib/failure';

export interface ModelInfo {
	id: string;
	name: string;
	description: string;
}

// Throws the native side's error; the label changes only once it is stored.
export async function chooseModel(id: string): Promise<void> {
	await invoke('set_model', { model: id });
	currentModel.set(id);
}

const MODEL_COMMAND = /^\/model(?:\s+([\s\S]*))?$/i;

// The name after "/model", or null when the text is no model command.
export function modelCommandName(text: string): string | null {
	const m = MODEL_COMMAND.exec(text.trim());
	return m ? (m[1] ?? '').trim() : null;
}

// The offered model a name means: its id or its name, case ignored.
export function findModel(models: ModelInfo[], name: string): ModelInfo | undefined {
	const wanted = name.toLowerCase();
	return models.find((m) => m.id.toLowerCase() === wanted || m.name.toLowerCase() === wanted);
}

// "/model NAME" typed in the chat: the model is chosen here and the text
// does not go to the agent. The command's answer is a chat line; a failed
// command shows near the input. Answers whether the text was such a command.
export async function runModelCommand(text: string): Promise<boolean> {
	const name = modelCommandName(text);
	if (name === null) return false;
	let models: ModelInfo[];
	try {
		const answer = await invoke<unknown>('get_available_models');
		models = Array.isArray(answer) ? (answer as ModelInfo[]).filter((m) => m && typeof m.id === 'string') : [];
	} catch (e) {
		reportFailure('chat', 'Modelle laden', e, 'Modelle konnten nicht geladen werden:');
		return true;
	}
	const offered = models.map((m) => m.id).join(', ');
	const model = name ? findModel(models, name) : undefined;
	if (!model) {
		addMessage(
			'system',
			name
				? `Unbekanntes Modell „${name}“. Verfügbar: ${offered}.`
				: `Bitte ein Modell angeben, z. B. „/model ${models[0]?.id ?? 'sonnet'}“. Verfügbar: ${offered}.`
		);
		return true;
	}
	try {
		await chooseModel(model.id);
		log.info('🤖 Modell gewechselt:', model.id);
		addMessage('system', `🤖 Modell gewechselt: ${model.name || model.id}`);
	} catch (e) {
		reportFailure('chat', 'Modell wechseln', e, 'Modell-Wechsel fehlgeschlagen:');
	}
	return true;
}
