// Which rows of a long list of equal-height rows are worth drawing: those in
// view and a margin around them, so a list of a thousand opens as fast as
// one of forty.
export interface RowRange {
	start: number;
	end: number;
}

export function visibleRange(
	scrollTop: number,
	viewportHeight: number,
	rowHeight: number,
	count: number,
	overscan: number
): RowRange {
	if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0 };
	const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
	const shown = Math.ceil(Math.max(0, viewportHeight) / rowHeight) + 1;
	const start = Math.max(0, Math.min(first, count - 1) - overscan);
	const end = Math.min(count, first + shown + overscan);
	return { start, end: Math.max(start, end) };
}

// Where a list opens: at the top, or with its last rows filling a view of
// `viewportHeight`, so that a list that follows its end draws the rows at
// the end first and not the first ones.
export function openingScrollTop(count: number, rowHeight: number, viewportHeight: number, atEnd: boolean): number {
	return atEnd ? Math.max(0, count * rowHeight - viewportHeight) : 0;
}
