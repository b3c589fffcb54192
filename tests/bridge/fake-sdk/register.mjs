// Loaded with `node --import`: the bridge's import of the agent SDK gets the
// scripted fake beside this file instead.
import { register } from 'node:module';

register('./hooks.mjs', import.meta.url);
