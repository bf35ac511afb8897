// MusicXML scores for the viewer's tests and benchmark: one part of quarter notes, a system every
// 4 measures and a page every 24, with a tempo mark ("♩ = 85") and a chord symbol ("BMaj7/D♭") in
// the first measure, whose text glyphs come from the music font.
// The title, words and lyric are written into the XML as given, so markup must come escaped.

const STEPS = ['C', 'D', 'E', 'F', 'G', 'A', 'B']

function firstMeasure(words) {
  return (
    '<attributes><divisions>1</divisions><key><fifths>0</fifths></key>' +
    '<time><beats>4</beats><beat-type>4</beat-type></time><clef><sign>G</sign><line>2</line></clef></attributes>' +
    '<direction placement="above"><direction-type><metronome><beat-unit>quarter</beat-unit>' +
    '<per-minute>85</per-minute></metronome></direction-type><sound tempo="85"/></direction>' +
    (words ? `<direction placement="above"><direction-type><words>${words}</words></direction-type></direction>` : '') +
    '<harmony><root><root-step>B</root-step></root><kind text="Maj7">major-seventh</kind>' +
    '<bass><bass-step>D</bass-step><bass-alter>-1</bass-alter></bass></harmony>'
  )
}

export function scoreXml(measures, { title = '基准曲', words = '', lyric = '' } = {}) {
  const body = []
  for (let m = 1; m <= measures; m += 1) {
    const head = m === 1 ? firstMeasure(words)
      : m % 24 === 1 ? '<print new-page="yes"/>' : m % 4 === 1 ? '<print new-system="yes"/>' : ''
    const notes = [0, 1, 2, 3].map((n) => {
      const i = (m * 3 + n) % 14
      const text = lyric && m === 1 && n === 0
        ? `<lyric number="1"><syllabic>single</syllabic><text>${lyric}</text></lyric>` : ''
      return `<note><pitch><step>${STEPS[i % 7]}</step><octave>${4 + Math.floor(i / 7)}</octave></pitch>` +
        `<duration>1</duration><type>quarter</type>${text}</note>`
    })
    body.push(`<measure number="${m}">${head}${notes.join('')}</measure>`)
  }
  return '<?xml version="1.0" encoding="UTF-8"?>\n<score-partwise version="4.0">' +
    `<work><work-title>${title}</work-title></work>` +
    '<part-list><score-part id="P1"><part-name>Piano</part-name></score-part></part-list>' +
    `<part id="P1">${body.join('\n')}</part></score-partwise>`
}
