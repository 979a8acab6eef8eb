<?xml version="1.0" encoding="UTF-8"?>
<!-- Settings pages: the sections of the page's domain (or the global ones)
     as one form, whether the domain deviates with its reset link, or the
     domains that deviate from the global settings. settings.js posts the
     form with the page's domain. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">
  <xsl:include href="setting_descriptions.xsl"/>

  <!-- What each setting means (setting_descriptions.xsl), as nodes. -->
  <xsl:variable name="qm-described" select="exsl:node-set($qm-setting-description-tree)"/>

  <!-- The domain the page works on: that of its first section. -->
  <xsl:variable name="qm-settings-domain" select="string(/root/Settings[1]/@domain)"/>

  <!-- The whole page body. "skip" lists setting names the page shows
       itself (",Name,Name,"); "extra" holds the page's own fields. -->
  <xsl:template name="qm-settings-page">
    <xsl:param name="skip"/>
    <xsl:param name="extra"/>
    <xsl:param name="actions"/>
    <xsl:choose>
      <xsl:when test="not(/root/Settings)">
        <p id="qm-settings-reset-done">[$The domain uses the global settings again.$]</p>
        <p>
          <a href="Quillmere.dll?view={$qm-view}&amp;domain={/root/Document/URLPARAMETERS/DOMAIN}">[$Back to the settings$]</a>
        </p>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="qm-settings-scope"/>
        <form class="qm-form qm-domain-settings" method="post" action="Quillmere.dll?view={$qm-view}&amp;POSTXML=1"
              data-view="{$qm-view}" data-domain="{$qm-settings-domain}" data-saved="[$Settings saved.$]">
          <xsl:for-each select="/root/Settings[string(@domain) = $qm-settings-domain]">
            <fieldset class="qm-fieldset" id="qm-section-{@type}">
              <legend><xsl:call-template name="qm-section-title"/></legend>
              <xsl:variable name="in" select="$qm-described/section[@name = current()/@type]"/>
              <xsl:for-each select="Setting[not(contains($skip, concat(',', Name, ',')))]">
                <!-- In the order of the descriptions: its own, then the shared. -->
                <xsl:sort data-type="number" select="count($in/setting[@name = current()/Name]/preceding-sibling::setting) + 1000 * not($in/setting[@name = current()/Name])"/>
                <xsl:sort data-type="number" select="string-length(substring-before(concat(' ', $in/@shared, ' '), concat(' ', Name, ' ')))"/>
                <xsl:call-template name="qm-setting-field"/>
              </xsl:for-each>
            </fieldset>
          </xsl:for-each>
          <xsl:copy-of select="$extra"/>
          <div class="qm-actions">
            <button type="submit" class="qm-button">[$Save$]</button>
          </div>
        </form>
        <xsl:copy-of select="$actions"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- ==== One setting as the field its description asks for ==== -->

  <!-- The section's title (context: a Settings element); its name when
       it has none. -->
  <xsl:template name="qm-section-title">
    <xsl:variable name="type" select="string(@type)"/>
    <xsl:variable name="title" select="$qm-described/section[@name = $type]/@label"/>
    <xsl:choose>
      <xsl:when test="$title"><xsl:value-of select="$title"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="$type"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A Setting as a field (context: the Setting): a check box, a list of
       choices, a number with its unit, a password or a text, labelled in
       words, with its help and its raw name as a hint. "post" is "record"
       (a setting record of site.js) or "field" (a plain posted field, the
       forms of data-qm-fields). A setting without description keeps the
       field of old: its name as the label, a check box for YES or NO. -->
  <xsl:template name="qm-setting-field">
    <xsl:param name="section" select="string(../@type)"/>
    <xsl:param name="post">record</xsl:param>
    <xsl:param name="id"><xsl:call-template name="qm-setting-id"/></xsl:param>
    <xsl:variable name="name" select="string(Name)"/>
    <xsl:variable name="in" select="$qm-described/section[@name = $section]"/>
    <xsl:variable name="own" select="$in/setting[@name = $name]"/>
    <xsl:variable name="shared" select="$qm-described/shared[@name = $name][contains(concat(' ', $in/@shared, ' '), concat(' ', $name, ' '))]"/>
    <xsl:variable name="d" select="$own | $shared[not($own)]"/>
    <xsl:variable name="flag" select="translate(Value, 'yesno', 'YESNO')"/>
    <xsl:variable name="kind">
      <xsl:choose>
        <xsl:when test="$d"><xsl:value-of select="$d/@kind"/></xsl:when>
        <xsl:when test="$flag = 'YES' or $flag = 'NO'">flag</xsl:when>
        <xsl:otherwise>text</xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:variable name="hint" select="concat($id, '-hint')"/>
    <xsl:choose>
      <xsl:when test="$kind = 'flag'">
        <div class="qm-field qm-setting">
          <div class="qm-field-check">
            <input type="checkbox" id="{$id}" value="YES" aria-describedby="{$hint}">
              <xsl:call-template name="qm-setting-posted"><xsl:with-param name="post" select="$post"/><xsl:with-param name="described" select="boolean($d)"/></xsl:call-template>
              <xsl:if test="translate(substring(Value, 1, 1), 'y', 'Y') = 'Y' or substring(Value, 1, 1) = '1'">
                <xsl:attribute name="checked">checked</xsl:attribute>
              </xsl:if>
            </input>
            <label for="{$id}"><xsl:call-template name="qm-setting-label"><xsl:with-param name="d" select="$d"/></xsl:call-template></label>
          </div>
          <xsl:call-template name="qm-setting-hint"><xsl:with-param name="d" select="$d"/><xsl:with-param name="id" select="$hint"/></xsl:call-template>
        </div>
      </xsl:when>
      <xsl:otherwise>
        <div class="qm-field qm-setting">
          <label for="{$id}"><xsl:call-template name="qm-setting-label"><xsl:with-param name="d" select="$d"/></xsl:call-template></label>
          <xsl:choose>
            <xsl:when test="$kind = 'choice'">
              <xsl:variable name="options" select="$d/option | $qm-described/choices[@id = $d/@choices]/option"/>
              <xsl:variable name="value" select="string(Value)"/>
              <select id="{$id}" aria-describedby="{$hint}">
                <xsl:call-template name="qm-setting-posted"><xsl:with-param name="post" select="$post"/><xsl:with-param name="described" select="boolean($d)"/></xsl:call-template>
                <xsl:for-each select="$options">
                  <option value="{@value}">
                    <xsl:if test="@value = $value"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
                    <xsl:value-of select="."/>
                  </option>
                </xsl:for-each>
                <!-- A stored value the list does not know stays as it is. -->
                <xsl:if test="not($options[@value = $value])">
                  <option value="{$value}" selected="selected" data-qm-unlisted="1"><xsl:value-of select="$value"/></option>
                </xsl:if>
              </select>
            </xsl:when>
            <xsl:when test="$kind = 'number'">
              <span class="qm-number">
                <input type="text" id="{$id}" value="{Value}" size="10" aria-describedby="{$hint}">
                  <xsl:call-template name="qm-setting-posted"><xsl:with-param name="post" select="$post"/><xsl:with-param name="described" select="boolean($d)"/></xsl:call-template>
                  <xsl:attribute name="inputmode">
                    <xsl:choose>
                      <xsl:when test="$d/@decimal = '1'">decimal</xsl:when>
                      <xsl:otherwise>numeric</xsl:otherwise>
                    </xsl:choose>
                  </xsl:attribute>
                </input>
                <xsl:if test="$d/@unit">
                  <xsl:text> </xsl:text>
                  <span class="qm-unit"><xsl:value-of select="$d/@unit"/></span>
                </xsl:if>
                <xsl:if test="$d/@min and $d/@max">
                  <xsl:text> </xsl:text>
                  <span class="qm-range"><xsl:value-of select="concat('(', $d/@min, '&#8211;', $d/@max, ')')"/></span>
                </xsl:if>
              </span>
            </xsl:when>
            <xsl:otherwise>
              <input id="{$id}" value="{Value}" aria-describedby="{$hint}">
                <xsl:attribute name="type">
                  <xsl:choose>
                    <xsl:when test="$kind = 'password'">password</xsl:when>
                    <xsl:otherwise>text</xsl:otherwise>
                  </xsl:choose>
                </xsl:attribute>
                <xsl:call-template name="qm-setting-posted"><xsl:with-param name="post" select="$post"/><xsl:with-param name="described" select="boolean($d)"/></xsl:call-template>
                <xsl:choose>
                  <xsl:when test="$kind = 'password'"><xsl:attribute name="autocomplete">new-password</xsl:attribute></xsl:when>
                  <xsl:when test="$kind = 'address'"><xsl:attribute name="autocomplete">off</xsl:attribute><xsl:attribute name="spellcheck">false</xsl:attribute></xsl:when>
                </xsl:choose>
              </input>
            </xsl:otherwise>
          </xsl:choose>
          <xsl:call-template name="qm-setting-hint"><xsl:with-param name="d" select="$d"/><xsl:with-param name="id" select="$hint"/></xsl:call-template>
        </div>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- How the field is posted (called first inside the field's element). -->
  <xsl:template name="qm-setting-posted">
    <xsl:param name="post"/>
    <xsl:param name="described"/>
    <xsl:attribute name="name"><xsl:value-of select="Name"/></xsl:attribute>
    <!-- Named by the template test: every setting shown needs a description. -->
    <xsl:if test="not($described)">
      <xsl:attribute name="data-qm-undescribed"><xsl:value-of select="concat(../@type, '/', Name)"/></xsl:attribute>
    </xsl:if>
    <xsl:choose>
      <xsl:when test="$post = 'field'">
        <xsl:attribute name="data-qm-field">1</xsl:attribute>
      </xsl:when>
      <xsl:otherwise>
        <xsl:attribute name="data-section"><xsl:value-of select="../@type"/></xsl:attribute>
        <xsl:attribute name="data-domain"><xsl:value-of select="../@domain"/></xsl:attribute>
        <xsl:attribute name="data-id"><xsl:value-of select="@id"/></xsl:attribute>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The setting's label in words, or its bare name without description. -->
  <xsl:template name="qm-setting-label">
    <xsl:param name="d"/>
    <xsl:choose>
      <xsl:when test="$d/@label"><xsl:value-of select="$d/@label"/></xsl:when>
      <xsl:otherwise><xsl:value-of select="Name"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The help line and the raw name, for operators who know the
       configuration. -->
  <xsl:template name="qm-setting-hint">
    <xsl:param name="d"/>
    <xsl:param name="id"/>
    <p class="qm-hint" id="{$id}">
      <xsl:if test="$d/@help">
        <xsl:value-of select="$d/@help"/>
        <xsl:text> </xsl:text>
      </xsl:if>
      <xsl:if test="$d/@list = '1'">
        <span class="qm-list-hint">[$Several values are separated by commas.$]</span>
        <xsl:text> </xsl:text>
      </xsl:if>
      <code class="qm-setting-key"><xsl:value-of select="Name"/></code>
    </p>
  </xsl:template>

  <!-- Global settings and the domains that deviate, or a domain's own
       settings with the way back to the global ones. -->
  <xsl:template name="qm-settings-scope">
    <xsl:choose>
      <xsl:when test="$qm-settings-domain != '' and $qm-settings-domain != '0'">
        <p id="qm-settings-scope">[$These settings apply to the chosen domain only.$]</p>
        <xsl:choose>
          <xsl:when test="/root/Deviates = 'YES'">
            <p id="qm-deviates">[$This domain has settings of its own.$]</p>
            <p>
              <a class="qm-button" id="qm-settings-reset">
                <xsl:attribute name="href">
                  <xsl:call-template name="qm-action-href">
                    <xsl:with-param name="href" select="concat('Quillmere.dll?view=', $qm-view, '&amp;domain=', $qm-settings-domain, '&amp;resetDomainDeviation=0')"/>
                  </xsl:call-template>
                </xsl:attribute>
                <xsl:text>[$Use the global settings again$]</xsl:text>
              </a>
            </p>
          </xsl:when>
          <xsl:when test="/root/Deviates">
            <p id="qm-deviates">[$This domain uses the global settings.$]</p>
          </xsl:when>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <p id="qm-settings-scope">[$These are the global settings.$]</p>
        <xsl:if test="/root/Deviants/Domain">
          <h2>[$Domains with settings of their own$]</h2>
          <ul id="qm-deviants">
            <xsl:for-each select="/root/Deviants/Domain[not(@id = preceding::Deviants/Domain/@id)]">
              <li><a href="Quillmere.dll?view={$qm-view}&amp;domain={@id}"><xsl:value-of select="Name"/></a></li>
            </xsl:for-each>
          </ul>
        </xsl:if>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A posted list edited as lines of a text area (data-qm-list). -->
  <xsl:template name="qm-settings-list">
    <xsl:param name="id"/>
    <xsl:param name="name"/>
    <xsl:param name="label"/>
    <xsl:param name="value"/>
    <div class="qm-field">
      <label for="{$id}"><xsl:copy-of select="$label"/></label>
      <textarea id="{$id}" name="{$name}" data-qm-list="{$name}" rows="6">
        <xsl:call-template name="qm-settings-lines">
          <xsl:with-param name="text" select="$value"/>
        </xsl:call-template>
      </textarea>
    </div>
  </xsl:template>

  <!-- "a,b,c" as one item a line. -->
  <xsl:template name="qm-settings-lines">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, ',')">
        <xsl:value-of select="substring-before($text, ',')"/>
        <xsl:text>&#10;</xsl:text>
        <xsl:call-template name="qm-settings-lines">
          <xsl:with-param name="text" select="substring-after($text, ',')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A button that posts an action instead of the form (data-qm-action). -->
  <xsl:template name="qm-settings-action">
    <xsl:param name="id"/>
    <xsl:param name="action"/>
    <xsl:param name="label"/>
    <xsl:param name="done"/>
    <div class="qm-actions">
      <button type="button" class="qm-button" id="{$id}" data-view="{$qm-view}" data-qm-action="{$action}" data-done="{$done}">
        <xsl:copy-of select="$label"/>
      </button>
    </div>
  </xsl:template>
</xsl:stylesheet>
