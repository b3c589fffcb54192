// The page runs only inside the program's web view: no server rendering, and
// the single fallback document is the only file written for the routes.
export const ssr = false;
export const prerender = false;
