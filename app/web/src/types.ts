/** Record types of the recognition program's protocol that several modules share. */

/** One page from the reply to "prepare_files"; its keys are lower camel case, unlike the rest of the protocol. */
export interface PageItem {
  /** Given by the recognition program; lists are keyed and pages removed by it. */
  id: string
  /** The chosen file the page comes from. */
  originalPath: string
  /** The page image; "recognize" takes these paths. */
  imagePath: string
  /** Image URL of a small picture of the page (often a data: URL). */
  thumbnail: string
  /** Image URL of a larger picture; absent when the program sends none. */
  preview?: string
}

/** The data of a successful reply to "recognize". */
export interface RecognitionResult {
  /** The recognised score as a MusicXML document. */
  xml_content: string
  num_pages: number
  /** Empty or absent when none was found. */
  title?: string
  /** Empty or absent when none was found. */
  composer?: string
  num_systems: number
  num_measures: number
  elapsed_sec: number
}
