// Stand-in for the child-process plug-in's page interface (the real module replaces this file).
import { invoke } from './core'

export interface ChildProcess {
  code: number | null
  signal: number | null
  stdout: string
  stderr: string
}

export class Command {
  private constructor(
    private readonly program: string,
    private readonly args: string[],
    private readonly options: Record<string, unknown>,
  ) {}

  static create(program: string, args: string[] = [], options: Record<string, unknown> = {}): Command {
    return new Command(program, args, options)
  }

  execute(): Promise<ChildProcess> {
    return invoke<ChildProcess>('plugin:shell|execute', { program: this.program, args: this.args, options: this.options })
  }
}

export function open(url: string): Promise<void> {
  return invoke<void>('plugin:shell|open', { path: url })
}
