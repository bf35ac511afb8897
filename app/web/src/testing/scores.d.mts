export function scoreXml(measures: number, texts?: { title?: string; words?: string; lyric?: string }): string
