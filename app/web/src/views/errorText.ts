/** How a failure reads in a view: a text unchanged, an error object as "<kind>: <message>". */
export function errorTextForm(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return `${error.name}: ${error.message}`
  return String(error)
}
