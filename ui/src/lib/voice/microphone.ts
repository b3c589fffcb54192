// Asking the web view for the microphone, with the fallbacks that the
// WebKitGTK engine needs when a plain request fails.
import { log } from '$lib/log';

export function errorText(e: unknown): string {
	if (e && typeof e === 'object' && 'message' in e && (e as { message?: unknown }).message)
		return String((e as { message: unknown }).message);
	return String(e);
}

async function firstAudioInput(): Promise<MediaDeviceInfo | undefined> {
	const devices = await navigator.mediaDevices.enumerateDevices();
	return devices.find((d) => d.kind === 'audioinput');
}

// The chat's dictation: any microphone, else the first listed one, else
// whatever an empty request gives.
export async function openDictationStream(): Promise<MediaStream> {
	try {
		return await navigator.mediaDevices.getUserMedia({ audio: true });
	} catch (first) {
		log.warn('getUserMedia({audio:true}) fehlgeschlagen, versuche Fallback:', first);
		try {
			const device = await firstAudioInput();
			if (device) {
				log.info('Audio-Device gefunden:', device.label || device.deviceId);
				return await navigator.mediaDevices.getUserMedia({ audio: { deviceId: { exact: device.deviceId } } });
			}
			return await navigator.mediaDevices.getUserMedia({ audio: {} });
		} catch {
			throw new Error(
				'Kein Mikrofon verfügbar. Unter der WebKitGTK-Webansicht auf Linux wird PipeWire oder PulseAudio ' +
					`mit dem GStreamer-PipeWire-Plugin benötigt. Original: ${errorText(first)}`
			);
		}
	}
}

// The spoken conversation: a cleaned-up voice at 16 kHz where possible,
// else any microphone, else exactly the first listed one.
export async function openConversationStream(): Promise<MediaStream> {
	try {
		return await navigator.mediaDevices.getUserMedia({
			audio: { echoCancellation: true, noiseSuppression: true, sampleRate: 16000 }
		});
	} catch {
		try {
			return await navigator.mediaDevices.getUserMedia({ audio: true });
		} catch {
			const device = await firstAudioInput();
			if (!device)
				throw new Error(
					'Kein Mikrofon gefunden. Unter WebKitGTK auf Linux wird PipeWire oder PulseAudio mit gst-plugin-pipewire benötigt.'
				);
			return await navigator.mediaDevices.getUserMedia({ audio: { deviceId: { exact: device.deviceId } } });
		}
	}
}

export function stopTracks(stream: MediaStream | null | undefined): void {
	stream?.getTracks().forEach((t) => t.stop());
}
