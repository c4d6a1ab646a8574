import type { Locale } from '../../i18n';

export interface TermsSection {
  title: string;
  body: string[];
}

export interface Terms {
  intro: string[];
  sections: TermsSection[];
  copyright: string;
}

// The end-user terms in each interface language; the ten sections are the same in all of them.
export const TERMS: Record<Locale, Terms> = {
  en: {
    intro: [
      'These end-user licence terms are an agreement between you and Tessaly, the maker of Orvane Lexaro.',
      'Please read them before you install or use the program. By installing or using it you accept these terms.',
    ],
    sections: [
      {
        title: 'Subject matter',
        body: [
          'These terms cover the Orvane Lexaro program, its built-in interface, its user manuals and every update that Tessaly provides for it.',
        ],
      },
      {
        title: 'Grant of licence',
        body: [
          'Tessaly grants you a non-exclusive, non-transferable right to install the program on your own computers and to use it for private and business purposes.',
        ],
      },
      {
        title: 'Redistribution',
        body: [
          'You may pass on the program only unchanged and complete, together with these terms and free of charge. Selling it or bundling it with other products requires the written consent of Tessaly.',
        ],
      },
      {
        title: 'Restrictions',
        body: [
          'You may not remove copyright notices, and you may not rent out or sublicense the program. Where the law allows it, you may not reverse-engineer those parts of the program that are not open source.',
        ],
      },
      {
        title: 'Components of other makers',
        body: [
          'The program contains open-source components of other makers. Each is subject to its own licence, which takes precedence over these terms for that component; the Credits panel names them.',
        ],
      },
      {
        title: 'Network connection',
        body: [
          'The program works offline. It connects to the Internet only in these cases: the update check at start-up and when you ask for it, the news page when you open the News view, the feedback mail when you send it, model downloads that you start, and the Ollama server that you configure yourself. That server alone receives transcript text, and only when you ask for a summary.',
          'There are no other background connections. You can prevent each of them: leave the AI server empty, do not open the News view or the feedback form, and block the program in your firewall to stop the update check.',
        ],
      },
      {
        title: 'No warranty',
        body: [
          'The program is provided as it is. Speech recognition makes mistakes; check every transcript before you rely on it. Tessaly gives no warranty that the program is free of errors or fit for a particular purpose.',
        ],
      },
      {
        title: 'Liability',
        body: [
          'Tessaly is liable without limit only for intent and gross negligence and for injury to life, body or health. Otherwise, liability for lost data, lost profits or indirect damage is excluded as far as the law permits.',
        ],
      },
      {
        title: 'Term and termination',
        body: [
          'These terms apply for as long as you use the program. They end automatically when you breach them; you must then delete all copies of the program.',
        ],
      },
      {
        title: 'Governing law and venue',
        body: [
          'These terms are governed by the law of the seat of Tessaly. Where the law allows it, the courts at that seat have exclusive jurisdiction.',
        ],
      },
    ],
    copyright: '© Tessaly. All rights reserved.',
  },
  de: {
    intro: [
      'Diese Lizenzbedingungen für Endnutzer sind eine Vereinbarung zwischen Ihnen und Tessaly, dem Hersteller von Orvane Lexaro.',
      'Bitte lesen Sie sie, bevor Sie das Programm installieren oder verwenden. Mit der Installation oder Nutzung nehmen Sie diese Bedingungen an.',
    ],
    sections: [
      {
        title: 'Vertragsgegenstand',
        body: [
          'Diese Bedingungen gelten für das Programm Orvane Lexaro, seine eingebaute Oberfläche, seine Benutzerhandbücher und jedes Update, das Tessaly dafür bereitstellt.',
        ],
      },
      {
        title: 'Einräumung der Lizenz',
        body: [
          'Tessaly räumt Ihnen das nicht ausschließliche, nicht übertragbare Recht ein, das Programm auf Ihren eigenen Computern zu installieren und privat wie geschäftlich zu nutzen.',
        ],
      },
      {
        title: 'Weitergabe',
        body: [
          'Sie dürfen das Programm nur unverändert und vollständig, zusammen mit diesen Bedingungen und kostenlos weitergeben. Verkauf oder Bündelung mit anderen Produkten bedürfen der schriftlichen Zustimmung von Tessaly.',
        ],
      },
      {
        title: 'Einschränkungen',
        body: [
          'Urheberrechtsvermerke dürfen nicht entfernt werden; Vermietung und Unterlizenzierung sind nicht gestattet. Soweit gesetzlich zulässig, dürfen die nicht quelloffenen Teile des Programms nicht zurückentwickelt werden.',
        ],
      },
      {
        title: 'Komponenten anderer Hersteller',
        body: [
          'Das Programm enthält quelloffene Komponenten anderer Hersteller. Für jede gilt ihre eigene Lizenz, die für diese Komponente Vorrang vor diesen Bedingungen hat; die Credits nennen sie.',
        ],
      },
      {
        title: 'Netzwerkverbindungen',
        body: [
          'Das Programm arbeitet offline. Es verbindet sich nur in diesen Fällen mit dem Internet: bei der Update-Prüfung beim Start und auf Ihre Anfrage, mit der News-Seite, wenn Sie die News öffnen, beim Senden der Feedback-Mail, bei von Ihnen gestarteten Modell-Downloads und mit dem Ollama-Server, den Sie selbst einrichten. Nur dieser Server erhält Transkripttext, und nur, wenn Sie eine Zusammenfassung anfordern.',
          'Andere Verbindungen im Hintergrund gibt es nicht. Jede lässt sich verhindern: Lassen Sie den KI-Server leer, öffnen Sie weder die News noch das Feedback-Formular, und sperren Sie das Programm in Ihrer Firewall, um die Update-Prüfung zu unterbinden.',
        ],
      },
      {
        title: 'Keine Gewährleistung',
        body: [
          'Das Programm wird so bereitgestellt, wie es ist. Spracherkennung macht Fehler; prüfen Sie jedes Transkript, bevor Sie sich darauf verlassen. Tessaly übernimmt keine Gewähr für Fehlerfreiheit oder Eignung für einen bestimmten Zweck.',
        ],
      },
      {
        title: 'Haftung',
        body: [
          'Tessaly haftet unbeschränkt nur für Vorsatz und grobe Fahrlässigkeit sowie für Schäden an Leben, Körper oder Gesundheit. Im Übrigen ist die Haftung für Datenverlust, entgangenen Gewinn und mittelbare Schäden ausgeschlossen, soweit das Gesetz es erlaubt.',
        ],
      },
      {
        title: 'Laufzeit und Beendigung',
        body: [
          'Diese Bedingungen gelten, solange Sie das Programm nutzen. Bei einem Verstoß enden sie automatisch; Sie müssen dann alle Kopien des Programms löschen.',
        ],
      },
      {
        title: 'Anwendbares Recht und Gerichtsstand',
        body: [
          'Es gilt das Recht am Sitz von Tessaly. Soweit gesetzlich zulässig, sind die Gerichte an diesem Sitz ausschließlich zuständig.',
        ],
      },
    ],
    copyright: '© Tessaly. Alle Rechte vorbehalten.',
  },
  fr: {
    intro: [
      'Ces conditions de licence pour l’utilisateur final constituent un accord entre vous et Tessaly, l’éditeur d’Orvane Lexaro.',
      'Veuillez les lire avant d’installer ou d’utiliser le programme. En l’installant ou en l’utilisant, vous acceptez ces conditions.',
    ],
    sections: [
      {
        title: 'Objet',
        body: [
          'Ces conditions couvrent le programme Orvane Lexaro, son interface intégrée, ses manuels d’utilisation et toute mise à jour fournie par Tessaly.',
        ],
      },
      {
        title: 'Concession de licence',
        body: [
          'Tessaly vous accorde le droit non exclusif et non cessible d’installer le programme sur vos propres ordinateurs et de l’utiliser à des fins privées comme professionnelles.',
        ],
      },
      {
        title: 'Redistribution',
        body: [
          'Vous ne pouvez transmettre le programme que complet et sans modification, accompagné de ces conditions et gratuitement. Sa vente ou son intégration à d’autres produits exige l’accord écrit de Tessaly.',
        ],
      },
      {
        title: 'Restrictions',
        body: [
          'Vous ne pouvez ni retirer les mentions de droit d’auteur, ni louer le programme, ni en concéder des sous-licences. Dans la mesure permise par la loi, les parties du programme qui ne sont pas libres ne doivent pas faire l’objet d’ingénierie inverse.',
        ],
      },
      {
        title: 'Composants d’autres éditeurs',
        body: [
          'Le programme contient des composants libres d’autres éditeurs. Chacun relève de sa propre licence, qui prime sur ces conditions pour ce composant ; le panneau Credits les énumère.',
        ],
      },
      {
        title: 'Connexions réseau',
        body: [
          'Le programme fonctionne hors ligne. Il ne se connecte à Internet que dans ces cas : la recherche de mises à jour au démarrage et à votre demande, la page d’actualités quand vous ouvrez les Actualités, l’e-mail de commentaires quand vous l’envoyez, les téléchargements de modèles que vous lancez et le serveur Ollama que vous configurez vous-même. Seul ce serveur reçoit le texte des transcriptions, et uniquement lorsque vous demandez un résumé.',
          'Aucune autre connexion n’a lieu en arrière-plan. Chacune peut être évitée : laissez le serveur IA vide, n’ouvrez ni les Actualités ni le formulaire de commentaires, et bloquez le programme dans votre pare-feu pour empêcher la recherche de mises à jour.',
        ],
      },
      {
        title: 'Absence de garantie',
        body: [
          'Le programme est fourni en l’état. La reconnaissance vocale commet des erreurs ; vérifiez chaque transcription avant de vous y fier. Tessaly ne garantit ni l’absence d’erreurs ni l’adéquation à un usage particulier.',
        ],
      },
      {
        title: 'Responsabilité',
        body: [
          'Tessaly n’est responsable sans limite qu’en cas de faute intentionnelle ou lourde et d’atteinte à la vie, au corps ou à la santé. Pour le reste, la responsabilité pour perte de données, manque à gagner ou dommages indirects est exclue dans la mesure permise par la loi.',
        ],
      },
      {
        title: 'Durée et résiliation',
        body: [
          'Ces conditions s’appliquent tant que vous utilisez le programme. Elles prennent fin automatiquement en cas de manquement ; vous devez alors supprimer toutes les copies du programme.',
        ],
      },
      {
        title: 'Droit applicable et juridiction',
        body: [
          'Ces conditions sont régies par le droit du siège de Tessaly. Dans la mesure permise par la loi, les tribunaux de ce siège sont seuls compétents.',
        ],
      },
    ],
    copyright: '© Tessaly. Tous droits réservés.',
  },
  it: {
    intro: [
      'Queste condizioni di licenza per l’utente finale sono un accordo tra te e Tessaly, il produttore di Orvane Lexaro.',
      'Leggile prima di installare o usare il programma. Installandolo o usandolo accetti queste condizioni.',
    ],
    sections: [
      {
        title: 'Oggetto',
        body: [
          'Queste condizioni riguardano il programma Orvane Lexaro, la sua interfaccia integrata, i suoi manuali utente e ogni aggiornamento fornito da Tessaly.',
        ],
      },
      {
        title: 'Concessione della licenza',
        body: [
          'Tessaly ti concede il diritto non esclusivo e non trasferibile di installare il programma sui tuoi computer e di usarlo per scopi privati e professionali.',
        ],
      },
      {
        title: 'Ridistribuzione',
        body: [
          'Puoi cedere il programma solo integro e senza modifiche, insieme a queste condizioni e gratuitamente. Venderlo o abbinarlo ad altri prodotti richiede il consenso scritto di Tessaly.',
        ],
      },
      {
        title: 'Limitazioni',
        body: [
          'Non puoi rimuovere le note di copyright né noleggiare o concedere in sublicenza il programma. Nei limiti di legge, le parti del programma non open source non possono essere decompilate.',
        ],
      },
      {
        title: 'Componenti di altri produttori',
        body: [
          'Il programma contiene componenti open source di altri produttori. Ognuno è soggetto alla propria licenza, che per quel componente prevale su queste condizioni; il pannello Credits li elenca.',
        ],
      },
      {
        title: 'Connessioni di rete',
        body: [
          'Il programma funziona offline. Si collega a Internet solo in questi casi: il controllo degli aggiornamenti all’avvio e su tua richiesta, la pagina delle novità quando apri le Novità, l’e-mail di feedback quando la invii, i download di modelli che avvii tu e il server Ollama che configuri tu stesso. Solo quel server riceve il testo delle trascrizioni, e soltanto quando chiedi un riassunto.',
          'Non ci sono altre connessioni in background. Puoi evitarle tutte: lascia vuoto il server IA, non aprire le Novità né il modulo di feedback e blocca il programma nel firewall per fermare il controllo degli aggiornamenti.',
        ],
      },
      {
        title: 'Nessuna garanzia',
        body: [
          'Il programma è fornito così com’è. Il riconoscimento vocale commette errori; controlla ogni trascrizione prima di farci affidamento. Tessaly non garantisce l’assenza di errori né l’idoneità a uno scopo particolare.',
        ],
      },
      {
        title: 'Responsabilità',
        body: [
          'Tessaly risponde senza limiti solo per dolo e colpa grave e per danni alla vita, al corpo o alla salute. Per il resto è esclusa, nei limiti di legge, la responsabilità per perdita di dati, mancato guadagno o danni indiretti.',
        ],
      },
      {
        title: 'Durata e risoluzione',
        body: [
          'Queste condizioni valgono finché usi il programma. Cessano automaticamente in caso di violazione; dovrai allora eliminare tutte le copie del programma.',
        ],
      },
      {
        title: 'Legge applicabile e foro competente',
        body: [
          'Queste condizioni sono regolate dalla legge della sede di Tessaly. Nei limiti di legge, è competente in via esclusiva il foro di tale sede.',
        ],
      },
    ],
    copyright: '© Tessaly. Tutti i diritti riservati.',
  },
  es: {
    intro: [
      'Estas condiciones de licencia para el usuario final son un acuerdo entre usted y Tessaly, el fabricante de Orvane Lexaro.',
      'Léalas antes de instalar o usar el programa. Al instalarlo o usarlo acepta estas condiciones.',
    ],
    sections: [
      {
        title: 'Objeto',
        body: [
          'Estas condiciones abarcan el programa Orvane Lexaro, su interfaz integrada, sus manuales de usuario y cada actualización que Tessaly proporcione.',
        ],
      },
      {
        title: 'Concesión de la licencia',
        body: [
          'Tessaly le concede el derecho no exclusivo e intransferible de instalar el programa en sus propios ordenadores y de usarlo con fines privados y profesionales.',
        ],
      },
      {
        title: 'Redistribución',
        body: [
          'Solo puede entregar el programa completo y sin modificar, junto con estas condiciones y de forma gratuita. Venderlo o incluirlo en otros productos requiere el consentimiento por escrito de Tessaly.',
        ],
      },
      {
        title: 'Restricciones',
        body: [
          'No puede eliminar los avisos de derechos de autor ni alquilar o sublicenciar el programa. En la medida en que la ley lo permita, no puede aplicar ingeniería inversa a las partes del programa que no son de código abierto.',
        ],
      },
      {
        title: 'Componentes de otros fabricantes',
        body: [
          'El programa contiene componentes de código abierto de otros fabricantes. Cada uno se rige por su propia licencia, que prevalece sobre estas condiciones para ese componente; el panel Credits los enumera.',
        ],
      },
      {
        title: 'Conexiones de red',
        body: [
          'El programa funciona sin conexión. Solo se conecta a Internet en estos casos: la búsqueda de actualizaciones al iniciarse y cuando usted la solicita, la página de noticias cuando abre Noticias, el correo de comentarios cuando lo envía, las descargas de modelos que usted inicia y el servidor Ollama que usted mismo configura. Solo ese servidor recibe texto de las transcripciones, y únicamente cuando pide un resumen.',
          'No hay otras conexiones en segundo plano. Puede evitar cada una: deje vacío el servidor de IA, no abra Noticias ni el formulario de comentarios y bloquee el programa en su cortafuegos para impedir la búsqueda de actualizaciones.',
        ],
      },
      {
        title: 'Sin garantía',
        body: [
          'El programa se proporciona tal cual. El reconocimiento de voz comete errores; revise cada transcripción antes de confiar en ella. Tessaly no garantiza que el programa esté libre de errores ni que sea adecuado para un fin concreto.',
        ],
      },
      {
        title: 'Responsabilidad',
        body: [
          'Tessaly responde sin límite solo por dolo y negligencia grave y por daños a la vida, el cuerpo o la salud. En lo demás, queda excluida la responsabilidad por pérdida de datos, lucro cesante o daños indirectos en la medida en que la ley lo permita.',
        ],
      },
      {
        title: 'Vigencia y terminación',
        body: [
          'Estas condiciones rigen mientras use el programa. Terminan automáticamente si las incumple; en ese caso debe borrar todas las copias del programa.',
        ],
      },
      {
        title: 'Ley aplicable y jurisdicción',
        body: [
          'Estas condiciones se rigen por la ley de la sede de Tessaly. En la medida en que la ley lo permita, los tribunales de esa sede tienen competencia exclusiva.',
        ],
      },
    ],
    copyright: '© Tessaly. Todos los derechos reservados.',
  },
  nl: {
    intro: [
      'Deze licentievoorwaarden voor eindgebruikers zijn een overeenkomst tussen u en Tessaly, de maker van Orvane Lexaro.',
      'Lees ze voordat u het programma installeert of gebruikt. Door het te installeren of te gebruiken aanvaardt u deze voorwaarden.',
    ],
    sections: [
      {
        title: 'Onderwerp',
        body: [
          'Deze voorwaarden gelden voor het programma Orvane Lexaro, de ingebouwde interface, de gebruikershandleidingen en elke update die Tessaly ervoor levert.',
        ],
      },
      {
        title: 'Verlening van de licentie',
        body: [
          'Tessaly verleent u het niet-exclusieve, niet-overdraagbare recht om het programma op uw eigen computers te installeren en privé en zakelijk te gebruiken.',
        ],
      },
      {
        title: 'Verspreiding',
        body: [
          'U mag het programma alleen ongewijzigd en volledig doorgeven, samen met deze voorwaarden en kosteloos. Verkoop of bundeling met andere producten vereist de schriftelijke toestemming van Tessaly.',
        ],
      },
      {
        title: 'Beperkingen',
        body: [
          'U mag geen auteursrechtvermeldingen verwijderen en het programma niet verhuren of in sublicentie geven. Voor zover de wet het toestaat, mag u de delen van het programma die geen open source zijn niet decompileren.',
        ],
      },
      {
        title: 'Onderdelen van andere makers',
        body: [
          'Het programma bevat open-sourceonderdelen van andere makers. Voor elk daarvan geldt een eigen licentie, die voor dat onderdeel voorgaat op deze voorwaarden; het paneel Credits noemt ze.',
        ],
      },
      {
        title: 'Netwerkverbindingen',
        body: [
          'Het programma werkt offline. Het maakt alleen in deze gevallen verbinding met internet: de updatecontrole bij het starten en op uw verzoek, de nieuwspagina wanneer u Nieuws opent, de feedbackmail wanneer u die verstuurt, modeldownloads die u start en de Ollama-server die u zelf instelt. Alleen die server ontvangt transcripttekst, en alleen wanneer u om een samenvatting vraagt.',
          'Er zijn geen andere verbindingen op de achtergrond. U kunt elk ervan voorkomen: laat de AI-server leeg, open Nieuws en het feedbackformulier niet en blokkeer het programma in uw firewall om de updatecontrole tegen te houden.',
        ],
      },
      {
        title: 'Geen garantie',
        body: [
          'Het programma wordt geleverd zoals het is. Spraakherkenning maakt fouten; controleer elk transcript voordat u erop vertrouwt. Tessaly garandeert niet dat het programma foutloos is of geschikt voor een bepaald doel.',
        ],
      },
      {
        title: 'Aansprakelijkheid',
        body: [
          'Tessaly is alleen onbeperkt aansprakelijk bij opzet en grove nalatigheid en voor letsel aan leven, lichaam of gezondheid. Verder is aansprakelijkheid voor gegevensverlies, gederfde winst en indirecte schade uitgesloten voor zover de wet dat toestaat.',
        ],
      },
      {
        title: 'Duur en beëindiging',
        body: [
          'Deze voorwaarden gelden zolang u het programma gebruikt. Ze eindigen automatisch wanneer u ze schendt; u moet dan alle kopieën van het programma verwijderen.',
        ],
      },
      {
        title: 'Toepasselijk recht en bevoegde rechter',
        body: [
          'Op deze voorwaarden is het recht van de vestigingsplaats van Tessaly van toepassing. Voor zover de wet het toestaat, is uitsluitend de rechter van die plaats bevoegd.',
        ],
      },
    ],
    copyright: '© Tessaly. Alle rechten voorbehouden.',
  },
  pt: {
    intro: [
      'Estes termos de licença do usuário final são um acordo entre você e a Tessaly, a fabricante do Orvane Lexaro.',
      'Leia-os antes de instalar ou usar o programa. Ao instalá-lo ou usá-lo, você aceita estes termos.',
    ],
    sections: [
      {
        title: 'Objeto',
        body: [
          'Estes termos abrangem o programa Orvane Lexaro, a sua interface integrada, os seus manuais do usuário e cada atualização que a Tessaly disponibilizar.',
        ],
      },
      {
        title: 'Concessão da licença',
        body: [
          'A Tessaly concede a você o direito não exclusivo e intransferível de instalar o programa nos seus próprios computadores e de usá-lo para fins pessoais e profissionais.',
        ],
      },
      {
        title: 'Redistribuição',
        body: [
          'Você só pode repassar o programa completo e sem alterações, juntamente com estes termos e gratuitamente. Vendê-lo ou incluí-lo noutros produtos exige o consentimento escrito da Tessaly.',
        ],
      },
      {
        title: 'Restrições',
        body: [
          'Você não pode remover avisos de direitos autorais nem alugar ou sublicenciar o programa. Na medida permitida por lei, não pode fazer engenharia reversa das partes do programa que não são de código aberto.',
        ],
      },
      {
        title: 'Componentes de outros fabricantes',
        body: [
          'O programa contém componentes de código aberto de outros fabricantes. Cada um é regido por sua própria licença, que prevalece sobre estes termos para esse componente; o painel Credits os relaciona.',
        ],
      },
      {
        title: 'Conexões de rede',
        body: [
          'O programa funciona offline. Ele só se conecta à Internet nestes casos: a verificação de atualizações na inicialização e quando você a solicita, a página de notícias quando você abre as Notícias, o e-mail de feedback quando você o envia, os downloads de modelos que você inicia e o servidor Ollama que você mesmo configura. Só esse servidor recebe texto das transcrições, e apenas quando você pede um resumo.',
          'Não há outras conexões em segundo plano. Você pode evitar cada uma: deixe o servidor de IA vazio, não abra as Notícias nem o formulário de feedback e bloqueie o programa no firewall para impedir a verificação de atualizações.',
        ],
      },
      {
        title: 'Ausência de garantia',
        body: [
          'O programa é fornecido tal como está. O reconhecimento de voz comete erros; confira cada transcrição antes de confiar nela. A Tessaly não garante que o programa esteja livre de erros nem que seja adequado a uma finalidade específica.',
        ],
      },
      {
        title: 'Responsabilidade',
        body: [
          'A Tessaly só responde sem limites por dolo e negligência grave e por danos à vida, ao corpo ou à saúde. No mais, fica excluída a responsabilidade por perda de dados, lucros cessantes ou danos indiretos, na medida permitida por lei.',
        ],
      },
      {
        title: 'Vigência e rescisão',
        body: [
          'Estes termos valem enquanto você usar o programa. Eles terminam automaticamente se você os violar; nesse caso, você deve apagar todas as cópias do programa.',
        ],
      },
      {
        title: 'Lei aplicável e foro',
        body: [
          'Estes termos são regidos pela lei da sede da Tessaly. Na medida permitida por lei, os tribunais dessa sede têm competência exclusiva.',
        ],
      },
    ],
    copyright: '© Tessaly. Todos os direitos reservados.',
  },
};
