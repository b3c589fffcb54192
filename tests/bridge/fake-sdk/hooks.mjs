const FAKE = new URL('./sdk.mjs', import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  if (specifier === '@anthropic-ai/claude-agent-sdk') return { url: FAKE, shortCircuit: true };
  return nextResolve(specifier, context);
}
